// What flushing the folder after each rename costs the saves that replace a
// file: a profile save (one rename) and a ride's end (the parked ride's
// record, then the GPX: two renames), each with the folder flush and, for
// comparison, with the folder flush made a no-op. The files live in a fresh
// folder under TMPDIR: /tmp for this machine's disk, TMPDIR=/dev/shm for tmpfs.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "app/recorder/ride_recorder.hpp"
#include "app/support/files.hpp"
#include "app/support/rider_profile.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

// The system's calls, with the flush of a folder made a no-op when `range(0)` is 0.
int flush_files_only(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return system_file_calls().full_sync(fd);
}

const FileCalls& calls_for(const benchmark::State& state) {
  static const FileCalls files_only = [] {
    FileCalls c = system_file_calls();
    c.full_sync = &flush_files_only;
    return c;
  }();
  return state.range(0) != 0 ? system_file_calls() : files_only;
}

void BM_ProfileSave(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.path() / "profile.json";
  const std::string text = rider_profile::profile_file_text(RiderProfile{});
  const FileCalls& calls = calls_for(state);
  for (auto _ : state) {
    auto written = write_file_atomic(path, text, calls);
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
}
BENCHMARK(BM_ProfileSave)->ArgName("folder_flush")->Arg(0)->Arg(1)->UseRealTime();

// A ride of a minute parked at its end and saved: the parked ride's record,
// the GPX (60 track points) and the removal of the record.
void BM_RideEnd(benchmark::State& state) {
  TempDir dir;
  const FileCalls& calls = calls_for(state);
  std::string gpx = "<gpx>\n";
  for (int i = 0; i < 60; ++i) {
    gpx += R"(<trkpt lat="30.1234567" lon="120.1234567"><ele>12.3</ele></trkpt>)";
    gpx += '\n';
  }
  gpx += "</gpx>\n";
  const recorder::GpxBuilder build = [&gpx](const recorder::RideRecorder&) -> recorder::GpxBuild {
    return [&gpx]() -> std::expected<std::optional<recorder::GpxText>, std::error_code> {
      return recorder::GpxText([&gpx, given = false](std::string& piece) mutable {
        if (!given) piece = gpx;
        given = true;
        return false;
      });
    };
  };
  std::int64_t start_ms = 1740788130000;
  for (auto _ : state) {
    state.PauseTiming();
    recorder::RideRecorder ride = recorder::start_recorder_session(dir.path(), start_ms).recorder;
    ride.calls = &calls;
    recorder::arm_recording(ride);
    start_ms += 60'000;
    state.ResumeTiming();
    const auto parked = recorder::finish_recording(ride, "bench");
    const auto saved = recorder::save_ride_gpx(ride, build);
    const auto removed = recorder::remove_pending_ride(ride);
    if (!parked || !saved || !removed) state.SkipWithError("the ride's end failed");
  }
}
BENCHMARK(BM_RideEnd)->ArgName("folder_flush")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace torvi
