// Bluetooth through the real program: the real BlueZ backend against the fake
// org.bluez, driven over the device API, with the strap's readings showing up
// in the live state the interface polls, and the trainer's release written
// whenever it is owed.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bluez_bus.hpp"
#include "tests/support/freezable_file_system.hpp"
#include "tests/support/held_drain.hpp"
#include "tests/support/outside_write.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

// A scan waits for the fake's advertisements: under a sanitizer on busy cores
// that takes many seconds.
const http_client::HttpClient bluetooth_client({.use_system_proxy = false, .total_timeout = hang_limit});

http_client::HttpReply post(const ServerProcess& server, const std::string& path, const std::string& body) {
  auto reply = bluetooth_client.send({.method = "POST",
                                      .url = server.origin() + path,
                                      .headers = {{"content-type", "application/json"}},
                                      .body = body});
  EXPECT_TRUE(reply) << path;
  return reply.value_or(http_client::HttpReply{});
}

nlohmann::json live_state(const ServerProcess& server) {
  auto reply = bluetooth_client.send({.url = server.origin() + "/api/sensors"});
  return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
}

const std::string trainer_id = "F0:00:00:00:00:03";
const std::string release_hex = "A4094F0530FFFFFFFFFFFF00D7";
constexpr int release_page = 0x30;

std::string trainer_state(const ServerProcess& server) {
  return live_state(server)["sensors"]["trainer"]["status"].value("state", "");
}
std::string workout_state(const ServerProcess& server) {
  return live_state(server)["workout"].value("state", "");
}

// The fake BlueZ on a private bus, and the program on a data directory of its own.
class Bluetooth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeBluezBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    bus.emplace(dir.path());
    ASSERT_FALSE(bus->address().empty()) << bus->error();
    std::filesystem::create_directories(data);
  }
  // `launcher`: without_permission_override() for a test whose files refuse to be read.
  const ServerProcess& start_program(const std::vector<std::string>& launcher = {}) {
    return program.emplace(
        data.string(), std::vector<std::string>{},
        std::vector<std::string>{"TORVI_DISABLE_TELEMETRY=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()},
        torvi_binary(), launcher);
  }
  void connect_trainer(const ServerProcess& server) {
    ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
    ASSERT_EQ(post(server, "/api/ble/connect", R"({"slot":"trainer","id":")" + trainer_id + R"("})").status,
              202);
    ASSERT_TRUE(eventually([&] { return trainer_state(server) == "ready"; }));
  }
  // The trainer connected and at its ERG target, the fake pedalling at 90 rpm.
  void start_erg_ride(const ServerProcess& server) {
    connect_trainer(server);
    ASSERT_EQ(post(server, "/api/workout/command", R"({"action":"start","mode":"erg"})").status, 200);
    ASSERT_TRUE(eventually([&] { return workout_state(server) == "running"; })) << server.stall_report();
  }

  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  std::optional<FakeBluezBus> bus;
  std::optional<ServerProcess> program;
};

TEST_F(Bluetooth, StrapConnectsAndItsHeartRateReachesTheLiveState) {
  const ServerProcess& server = start_program();

  const auto scan = post(server, "/api/ble/scan", "{}");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(nlohmann::json::parse(scan.body)["recommended"]["heart"], "F0:00:00:00:00:01");
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"heart","id":"F0:00:00:00:00:01"})").status, 202);
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"Heart"})").body,
            R"({"message":"请选择有效的蓝牙设备类型。"})");

  nlohmann::json state;
  EXPECT_TRUE(eventually([&] {
    state = live_state(server);
    return state["live"]["heartRate"].is_number();
  })) << state.dump();
  EXPECT_EQ(state["sensors"]["heart"]["status"]["state"], "ready") << state["sensors"].dump();

  EXPECT_EQ(post(server, "/api/ble/disconnect", R"({"slot":"heart"})").status, 204);
  EXPECT_EQ(read_file(data / "bluetooth-devices.json").value_or(""), R"({"heart":"F0:00:00:00:00:01"})");
}

// A remembered-devices file that cannot be read is kept beside the first save
// over it.
TEST_F(Bluetooth, ADamagedDevicesFileIsKeptBesideTheFirstSave) {
  const auto devices = data / "bluetooth-devices.json";
  ASSERT_TRUE(write_file_atomic(devices, R"({"heart":)"));
  const ServerProcess& server = start_program();

  ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"heart","id":"F0:00:00:00:00:01"})").status, 202);
  const std::string remembered = R"({"heart":"F0:00:00:00:00:01"})";
  eventually([&] { return read_file(devices).value_or("") == remembered; });
  EXPECT_EQ(read_file(devices).value_or(""), remembered);
  EXPECT_EQ(read_file(damaged_copy_path(devices)).value_or(""), R"({"heart":)");
  EXPECT_NE(server.err().find("Damaged Bluetooth devices file"), std::string::npos) << server.err();
}

// A device connected while the remembered-devices file cannot be read waits
// in memory; once the file reads, the device is laid over what it holds and
// written, without a reconnection, so that the next start remembers both.
TEST_F(Bluetooth, ADeviceConnectedWhileTheDevicesFileCannotBeReadIsWrittenOnceItReads) {
  const auto devices = data / "bluetooth-devices.json";
  const std::string stored = R"({"trainer":")" + trainer_id + R"("})";
  ASSERT_TRUE(write_file_atomic(devices, stored));
  std::filesystem::permissions(devices, std::filesystem::perms::none);
  const ServerProcess& server = start_program(without_permission_override());

  ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
  EXPECT_EQ(post(server, "/api/ble/connect", R"({"slot":"heart","id":"F0:00:00:00:00:01"})").status, 202);
  ASSERT_TRUE(eventually([&] { return live_state(server)["rememberedSlots"] == nlohmann::json{"heart"}; }));
  EXPECT_FALSE(std::filesystem::exists(damaged_copy_path(devices)));
  std::filesystem::permissions(devices,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_file(devices), stored);

  const std::string both = R"({"trainer":")" + trainer_id + R"(","heart":"F0:00:00:00:00:01"})";
  EXPECT_TRUE(eventually([&] { return read_file(devices).value_or("") == both; }))
      << read_file(devices).value_or("");
  EXPECT_EQ(live_state(server)["rememberedSlots"], (nlohmann::json{"trainer", "heart"}));
}

// While the profile cannot be read, an ERG workout, whose targets follow the
// FTP, is refused with the file's name, why and what to do, and nothing is
// written to the trainer; once it can be read, the workout starts on the
// rider's FTP.
TEST_F(Bluetooth, AnErgWorkoutWaitsForTheRidersProfile) {
  const auto profile = data / "profile.json";
  ASSERT_TRUE(write_file_atomic(profile, R"({"ftp": 150.0})"));
  std::filesystem::permissions(profile, std::filesystem::perms::none);
  const ServerProcess& server = start_program(without_permission_override());
  connect_trainer(server);
  const std::size_t written = bus->call("TrainerWriteLog").size();

  const std::string start = R"({"action":"start","mode":"erg","workoutId":"recovery-30"})";
  const auto refused = post(server, "/api/workout/command", start);
  EXPECT_EQ(refused.status, 409) << refused.body;
  const std::string message = nlohmann::json::parse(refused.body, nullptr, false).value("message", "");
  EXPECT_NE(message.find(profile.string()), std::string::npos) << message;
  EXPECT_NE(message.find("没有读取权限"), std::string::npos) << message;
  EXPECT_NE(message.find("FTP"), std::string::npos) << message;
  EXPECT_EQ(bus->call("TrainerWriteLog").size(), written);
  EXPECT_EQ(workout_state(server), "idle");

  std::filesystem::permissions(profile,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto started = post(server, "/api/workout/command", start);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(nlohmann::json::parse(started.body)["workout"]["plannedTarget"], 68);  // 45 % of 150 W
  EXPECT_EQ(post(server, "/api/workout/command", R"({"action":"stop"})").status, 200);
}

// The rider moves an unreadable profile away, and the data files' timer finds
// no file; a good one copied back later is read by the timer in its turn, and
// the ERG targets follow its FTP. A change of the profile then changes it.
TEST_F(Bluetooth, AProfileRestoredWhileTheProgramRunsIsReadAndRiddenOn) {
  const auto profile = data / "profile.json";
  ASSERT_TRUE(write_file_atomic(profile, R"({"ftp": 312.0})"));
  std::filesystem::permissions(profile, std::filesystem::perms::none);
  const ServerProcess& server = start_program(without_permission_override());
  const auto shown = [&server] {
    auto reply = bluetooth_client.send({.url = server.origin() + "/api/profile"});
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(shown()["unreadable"]["file"], profile.string());

  std::filesystem::rename(profile, data / "profile.json.bad");
  ASSERT_TRUE(eventually([&] { return shown()["unreadable"].is_null(); }));
  write_from_outside(profile, R"({"ftp": 150.0, "maxHr": 181.0})");
  ASSERT_TRUE(eventually([&] { return shown()["ftp"] == 150; })) << shown().dump();
  EXPECT_EQ(shown()["maxHr"], 181);

  connect_trainer(server);
  const auto started =
      post(server, "/api/workout/command", R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(nlohmann::json::parse(started.body)["workout"]["plannedTarget"], 68);  // 45 % of 150 W
  EXPECT_EQ(post(server, "/api/workout/command", R"({"action":"stop"})").status, 200);

  ASSERT_EQ(post(server, "/api/profile", R"({"slopeDifficultyPct":80})").status, 200);
  const auto saved = nlohmann::json::parse(read_file(profile).value_or(""), nullptr, false);
  EXPECT_EQ(saved.value("ftp", 0.0), 150.0) << saved.dump();
  EXPECT_EQ(saved.value("maxHr", 0), 181);
  EXPECT_EQ(saved.value("slopeDifficultyPct", 0), 80);
}

// A release the trainer refused three times stays owed: the trainer's
// connection cannot be changed meanwhile, and when the trainer comes back
// after a link loss the release is the first thing written to it, the
// rider's stop then takes effect and the ride is parked.
TEST_F(Bluetooth, ARefusedReleaseIsWrittenFirstWhenTheTrainerComesBack) {
  const auto marker = data / ".trainer-under-control";
  const ServerProcess& server = start_program();

  ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
  ASSERT_EQ(post(server, "/api/ble/connect", R"({"slot":"trainer","id":")" + trainer_id + R"("})").status,
            202);
  ASSERT_TRUE(eventually([&] { return trainer_state(server) == "ready"; }));
  const auto started = post(server, "/api/workout/command", R"({"action":"start","mode":"erg"})");
  ASSERT_EQ(started.status, 200) << started.body;
  // The fake pedals at 90 rpm.
  ASSERT_TRUE(eventually([&] { return workout_state(server) == "running"; })) << server.stall_report();
  EXPECT_TRUE(std::filesystem::exists(marker));

  bus->call("RefuseTrainerWrites", {"3", std::to_string(release_page)});
  ASSERT_EQ(post(server, "/api/workout/command", R"({"action":"stop"})").status, 200);
  ASSERT_TRUE(eventually([&] { return workout_state(server) == "release-unconfirmed"; }))
      << server.stall_report();
  for (const std::string path : {"/api/ble/disconnect", "/api/ble/connect"}) {
    const auto refused = post(server, path, R"({"slot":"trainer","id":")" + trainer_id + R"("})");
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(refused.body, R"({"message":"请先退出训练并确认已释放阻力，再更换骑行台连接。"})") << path;
  }

  const std::size_t before_loss = bus->call("TrainerWriteLog").size();
  bus->call("DropDevice", {trainer_id});
  ASSERT_TRUE(eventually([&] { return trainer_state(server) == "searching"; }));
  bus->call("RestoreDevice", {trainer_id});
  ASSERT_TRUE(eventually([&] { return workout_state(server) == "stopped"; })) << server.stall_report();
  const std::vector<std::string> log = bus->call("TrainerWriteLog");
  ASSERT_GT(log.size(), before_loss);
  EXPECT_EQ(log[before_loss], release_hex);
  EXPECT_EQ(live_state(server)["workout"]["release"], "written");
  // The release taken as written ends the ride, which the next ride tick
  // parks, and the marker goes on the disk's own executor.
  EXPECT_TRUE(eventually([&] { return live_state(server)["recording"]["state"] == "pending_save"; }))
      << live_state(server).dump();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(marker); }));
  EXPECT_EQ(post(server, "/api/ble/disconnect", R"({"slot":"trainer"})").status, 204);
}

// The stop's answer means the ride is parked: the parked ride's record is on
// the disk the moment the answer comes, so a program killed or stopped right
// after it offers the ride at its next start, neither lost nor saved unasked.
TEST_F(Bluetooth, ARideStoppedJustBeforeAKillOrAQuitIsOfferedAtTheNextStart) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "kill -9" : "SIGTERM");
    program.reset();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    const ServerProcess& server = start_program();
    connect_trainer(server);
    ASSERT_EQ(post(server, "/api/workout/command", R"({"action":"start","mode":"erg"})").status, 200);
    ASSERT_TRUE(eventually([&] { return live_state(server)["recording"].value("activeSeconds", 0) >= 2; }))
        << server.stall_report();
    const std::string session = live_state(server)["recording"].value("sessionId", "");

    const auto stopped = post(server, "/api/workout/command", R"({"action":"stop"})");
    const bool parked = std::filesystem::exists(data / "pending-ride.json");
    program->signal(signal);
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_TRUE(parked) << "the stop answered before its ride was parked";
    program->wait_for_exit(exit_limit);

    nlohmann::json next = live_state(start_program());
    EXPECT_EQ(next["recording"]["sessionId"], session) << next.dump();
    EXPECT_EQ(next["recording"]["state"], "pending_save");
    EXPECT_EQ(next["interruptedRide"]["sessionId"], session);
    EXPECT_EQ(next["interruptedRide"]["parked"], true);
    EXPECT_FALSE(std::filesystem::exists(data / (session + ".gpx"))) << "saved without asking";
  }
}

// A marker left by a run that ended while the trainer was under control: the
// first thing written to the trainer when it is next connected is a release.
TEST_F(Bluetooth, ATrainerLeftUnderControlIsReleasedWhenNextConnected) {
  const auto marker = data / ".trainer-under-control";
  ASSERT_TRUE(write_file_atomic(marker, ""));
  const ServerProcess& server = start_program();

  ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
  ASSERT_EQ(post(server, "/api/ble/connect", R"({"slot":"trainer","id":")" + trainer_id + R"("})").status,
            202);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(marker); }));
  EXPECT_EQ(bus->call("TrainerWriteLog"), std::vector<std::string>{release_hex});
  EXPECT_TRUE(eventually([&] { return trainer_state(server) == "ready"; }));
}

// Closing the terminal during an ERG ride hangs the program up, more than
// once (the kernel and the shell each send SIGHUP): it ends as a termination
// does, the trainer let go and the ride saved, with status 0. An unfinished
// request holds the shutdown while the second hang-up comes.
TEST_F(Bluetooth, AClosedTerminalEndsTheRideAsATerminationDoes) {
  const ServerProcess& server = start_program();
  ASSERT_NO_FATAL_FAILURE(start_erg_ride(server));
  const int hanging = open_unfinished_request(server.port());
  for (int hang_up = 0; hang_up < 2; ++hang_up) {
    program->signal(SIGHUP);
    ASSERT_TRUE(eventually(
        [&] { return !signal_pending(server.pid(), SIGHUP) || process_ended(server.pid()); }, 10ms));
  }
  ::close(hanging);
  EXPECT_EQ(program->wait_for_exit(exit_limit), 0) << program->err();
  const std::vector<std::string> writes = bus->call("TrainerWriteLog");
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), release_hex);
  EXPECT_FALSE(std::filesystem::exists(data / ".trainer-under-control"));
  EXPECT_FALSE(std::filesystem::exists(data / ".ride-in-progress"));
  std::size_t rides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data))
    rides += entry.path().filename().string().starts_with("session-") && entry.path().extension() == ".gpx";
  EXPECT_EQ(rides, 1u);
}

// Every descriptor the program opens is close-on-exec: its listener, a
// connection, its event loops, the bus and the ride's files.
TEST_F(Bluetooth, EveryDescriptorOfTheProgramIsCloseOnExec) {
  const ServerProcess& server = start_program();
  ASSERT_NO_FATAL_FAILURE(start_erg_ride(server));
  const int hanging = open_unfinished_request(server.port());
  const std::string fds = "/proc/" + std::to_string(server.pid()) + "/fd";
  const std::string fd_info = "/proc/" + std::to_string(server.pid()) + "/fdinfo/";
  std::size_t checked = 0;
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    const std::string name = fd.path().filename().string();
    if (std::stoi(name) <= STDERR_FILENO) continue;
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
    std::istringstream info(read_file(fd_info + name).value_or(""));
    std::string label, flags;
    info >> label >> label >> label >> flags;  // "pos: N flags: 0NNN"
    if (gone || flags.empty()) continue;       // closed meanwhile
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << name << " " << target;
    ++checked;
  }
  EXPECT_GT(checked, 10u);
  ::close(hanging);
}

// The program's standard error, held while the trainer is at its ERG target:
// the program answers meanwhile, and the ordered shutdown lets go of the
// trainer and ends with status 0 long before its 20 s limit would end it,
// whatever standard error waits for.
class HeldStandardError : public Bluetooth {
 protected:
  // Starts the program through `launcher` with `standard_error`, puts the
  // trainer at its ERG target, calls `hold`, and stops the program.
  void stop_an_erg_ride(const std::vector<std::string>& launcher, int standard_error,
                        const std::function<void()>& hold) {
    const ServerProcess& server = program.emplace(
        data.string(), std::vector<std::string>{},
        std::vector<std::string>{"TORVI_DISABLE_TELEMETRY=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()},
        torvi_binary(), launcher, StartWait::serving, standard_error);
    ASSERT_NE(server.out().find("Local:"), std::string::npos);
    ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
    ASSERT_EQ(post(server, "/api/ble/connect", R"({"slot":"trainer","id":")" + trainer_id + R"("})").status,
              202);
    ASSERT_TRUE(eventually([&] { return trainer_state(server) == "ready"; }));
    ASSERT_EQ(post(server, "/api/workout/command", R"({"action":"start","mode":"erg"})").status, 200);
    ASSERT_TRUE(eventually([&] { return workout_state(server) == "running"; }));

    hold();
    // Each of these requests is logged: none waits for the log.
    for (int i = 0; i < 20; ++i) {
      const auto profile = bluetooth_client.send({.url = server.origin() + "/api/profile"});
      ASSERT_TRUE(profile && profile->status == 200) << i;
    }
    ASSERT_EQ(workout_state(server), "running");
    const auto signalled = std::chrono::steady_clock::now();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_for_exit(exit_limit), 0);
    const auto exit_time = std::chrono::steady_clock::now() - signalled;
    RecordProperty("exit_ms", static_cast<int>(exit_time / 1ms));
    EXPECT_LT(exit_time, 10s);
    const std::vector<std::string> writes = bus->call("TrainerWriteLog");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), release_hex);
  }
};

// A pipe the test holds and never reads.
class UnreadPipe {
 public:
  UnreadPipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~UnreadPipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  int write_end() const { return ends_[1]; }
  // Fills it through a file description of the test's own, so that the
  // program's end of it still blocks.
  void fill() const {
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(ends_[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, "x", 1) > 0) {
    }
    ::close(filler);
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(HeldStandardError, APipeNobodyReads) {
  const UnreadPipe pipe;
  stop_an_erg_ride({}, pipe.write_end(), [&] { pipe.fill(); });
}

// `sudo -u rider torvi 2>&1 | less`: the program cannot open the other
// user's pipe anew, so it has no description of its own to make non-blocking.
TEST_F(HeldStandardError, AnotherUsersPipeNobodyReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  constexpr int nobody = 65534;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  ASSERT_EQ(::chown(data.c_str(), nobody, nobody), 0);
  const UnreadPipe pipe;
  stop_an_erg_ride({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, pipe.write_end(),
                   [&] { pipe.fill(); });
}

// `torvi 2>>torvi.log` on a disk that stalls: a write to a regular file
// cannot be made not to wait.
TEST_F(HeldStandardError, AFileOnAFrozenFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a file system";
  FreezableFileSystem file_system(dir.path());
  if (!file_system.mounted()) GTEST_SKIP() << "no loop device";
  const int log_file =
      ::open((file_system.mount() / "torvi.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_file, 0);
  stop_an_erg_ride({}, log_file, [&] { EXPECT_TRUE(file_system.freeze()); });
  // The relay, stuck in its write, ends once the disk thaws.
  file_system.thaw();
  ::close(log_file);
}

// An ERG workout running on the fake trainer.
void start_erg_workout(const ServerProcess& server) {
  ASSERT_EQ(post(server, "/api/ble/scan", "{}").status, 200);
  ASSERT_EQ(post(server, "/api/ble/connect", R"({"slot":"trainer","id":")" + trainer_id + R"("})").status,
            202);
  ASSERT_TRUE(eventually([&] { return trainer_state(server) == "ready"; }));
  const auto started =
      post(server, "/api/workout/command", R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(eventually([&] { return workout_state(server) == "running"; })) << server.stall_report();
}

// Whether the workout ended as `reason`.
bool workout_ended_as(const ServerProcess& server, std::string_view reason) {
  const nlohmann::json workout = live_state(server)["workout"];
  return workout.value("endReason", nlohmann::json()) == reason;
}

// 下一阶段 pressed as the program freezes for 6 s (a laptop's lid, a machine
// far too busy) while the trainer, up and answering, takes the new target:
// the trainer is not blamed. The freeze is past the time a reading stays
// fresh, so the workout ends as the program's stall with its seconds, every
// time, whatever ran first after it.
TEST_F(Bluetooth, AFreezeDuringATrainerWriteIsNeverTheTrainersRefusal) {
  const ServerProcess& server = start_program();
  start_erg_workout(server);

  bus->call("StopWriterAtNextWrite", {std::to_string(server.pid()), "6000"});
  const auto skipped = post(server, "/api/workout/command", R"({"action":"skip"})");
  EXPECT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_TRUE(eventually([&] { return workout_state(server) == "stopped"; })) << server.err();
  const nlohmann::json workout = live_state(server)["workout"];
  EXPECT_EQ(workout["endReason"], "program-stalled") << workout.dump();
  EXPECT_GE(workout.value("stalledSeconds", 0), 6) << workout.dump();
  EXPECT_EQ(server.err().find("Trainer write failed"), std::string::npos) << server.err();
  // The program says that it did not run, and for how long.
  EXPECT_TRUE(eventually([&] { return server.stall_report().find("stalled_ms=") != std::string::npos; }))
      << server.err();
}

// A clean exit while the workout is paused, or pedaling again right after a
// resume, releases the trainer and removes its hold marker: the next start
// neither warns of a trainer left under control nor writes it a release.
TEST_F(Bluetooth, ACleanExitWhilePausedOrJustResumedLeavesNoHoldMarker) {
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "right after a resume" : "paused");
    data = dir.path() / (resumed ? "resumed" : "paused");
    std::filesystem::create_directories(data);
    const auto marker = data / ".trainer-under-control";
    const ServerProcess& server = start_program();
    start_erg_workout(server);
    ASSERT_TRUE(std::filesystem::exists(marker));
    ASSERT_EQ(post(server, "/api/workout/command", R"({"action":"pause"})").status, 200);
    ASSERT_TRUE(eventually([&] { return workout_state(server) == "paused"; }));
    if (resumed) {
      ASSERT_EQ(post(server, "/api/workout/command", R"({"action":"resume"})").status, 200);
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_for_exit(hang_limit), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    program.reset();
  }
}

// A trainer whose link drops is told as lost, never as refusing, whether the
// program ran meanwhile (the link going under a write, which fails) or was
// frozen (the link dropping while the program waited for the trainer's reply
// to 下一阶段, which the trainer took).
TEST_F(Bluetooth, ATrainerWhoseLinkDropsIsLostWithOrWithoutAFreeze) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "running");
    bus->call("RestoreDevice", {trainer_id});
    data = dir.path() / (frozen ? "frozen" : "running");
    std::filesystem::create_directories(data);
    const ServerProcess& server = start_program();
    start_erg_workout(server);
    const std::size_t written = bus->call("TrainerWriteLog").size();
    if (frozen) {
      bus->call("StopWriterAtNextWrite", {std::to_string(server.pid()), "6000"});
    } else {
      bus->call("DropTrainerAtNextWrite");
    }
    auto skipped = std::async(std::launch::async,
                              [&] { return post(server, "/api/workout/command", R"({"action":"skip"})"); });
    if (frozen) {
      // The program is stopped once the trainer has taken the write.
      ASSERT_TRUE(eventually([&] { return bus->call("TrainerWriteLog").size() > written; }));
      bus->call("DropDevice", {trainer_id});
    }
    EXPECT_EQ(skipped.get().status, 200);
    EXPECT_TRUE(eventually([&] { return workout_ended_as(server, "trainer-lost"); }))
        << live_state(server)["workout"].dump();
    EXPECT_EQ(live_state(server)["workout"].value("stalledSeconds", -1), -1);
    program.reset();
  }
}

}  // namespace
}  // namespace torvi
