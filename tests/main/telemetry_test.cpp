// Telemetry through the test build of the program, against the fake
// telemetry service of tools/fake_release.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/build_target/build_target.hpp"
#include "app/support/ascii.hpp"
#include "app/support/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_release.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

const std::string own_target(build_target::build_target_name(build_target::this_build));

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ready());
    ASSERT_TRUE(write_file_atomic(machine_id, "0123456789abcdef0123456789abcdef\n"));
  }

  // The test build with telemetry on (unless `env` says otherwise), its requests going to the fake.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> env = {}) {
    auto entries = fake_service_environment(fake.ca_file(), fake.port(), {"service.torvi.app"});
    entries.push_back("TORVI_DISABLE_TELEMETRY=");
    entries.push_back("TORVI_TEST_MACHINE_ID_FILE=" + machine_id.string());
    entries.insert(entries.end(), env.begin(), env.end());
    return std::make_unique<ServerProcess>((dir.path() / "data").string(), std::vector<std::string>{},
                                           entries, torvi_test_build_binary());
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    const nlohmann::json log = fake.log();
    for (const auto& body : log["telemetry"]) out.push_back(body.get<std::string>());
    return out;
  }

  // Waits for `count` bodies.
  std::vector<std::string> await_bodies(std::size_t count) const {
    eventually([&] { return bodies().size() >= count; });
    return bodies();
  }

  FakeRelease fake;
  TempDir dir;
  std::filesystem::path machine_id = dir.path() / "machine-id";
};

// Whether the process runs a thread named `name` (it names itself once it
// runs, so give it a moment).
bool runs_thread(pid_t pid, const std::string& name) {
  return eventually([&] {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      if (read_file(task.path() / "comm").value_or("") == name + "\n") return true;
    }
    return false;
  });
}

// The formula, independently: SHA-256 over the test build's 26-byte prefix and
// the machine id laid out as a lower-case UUID.
std::string expected_device_id() {
  const std::string input = "torvi test device id pfx 101234567-89ab-cdef-0123-456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return lower_hex(std::span<const std::uint8_t>(digest, SHA256_DIGEST_LENGTH));
}

TEST_F(Telemetry, TheLaunchIsReportedAfterFifteenSecondsAndOnceADay) {
  const auto started = std::chrono::steady_clock::now();
  auto server = start();
  EXPECT_TRUE(runs_thread(server->pid(), "torvi-telemetry"));
  const auto sent = await_bodies(1);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(waited, 14s);
  EXPECT_EQ(sent[0], R"({"device":")" + expected_device_id() + R"(","version":"0.1.2","target":")" +
                         own_target + R"(","event":"app_launch"})");
  // The worker notes the accepted launch once the answer is in.
  const auto launch_file = dir.path() / "data" / ".telemetry-launch";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(launch_file); }));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(exit_limit), 0);

  // A restart within the day: nothing to report, also not at the stop.
  server = start({"TORVI_TEST_TELEMETRY_FLUSH_MS=100"});
  std::this_thread::sleep_for(1s);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(exit_limit), 0);
  EXPECT_EQ(bodies().size(), 1u) << bodies().back();
}

// Trimmed " yes " opts out; a machine without a readable id starts without telemetry.
TEST_F(Telemetry, StaysOffWhenOptedOutOrWithoutAMachineId) {
  auto server = start({"TORVI_DISABLE_TELEMETRY= yes ", "TORVI_TEST_TELEMETRY_FLUSH_MS=100"});
  std::this_thread::sleep_for(1s);
  server.reset();
  server = start({"TORVI_TEST_MACHINE_ID_FILE=" + (dir.path() / "missing").string(),
                  "TORVI_TEST_TELEMETRY_FLUSH_MS=100"});
  EXPECT_NE(server->out().find("Local:"), std::string::npos);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(bodies().empty());
}

TEST_F(Telemetry, AnUnavailableServiceGetsEachEventAtMostThreeTimes) {
  fake.script("telemetry", {{"status", 503}});
  auto server = start({"TORVI_TEST_TELEMETRY_FLUSH_MS=100"});
  EXPECT_EQ(await_bodies(3).size(), 3u)
      << "the service saw: " << fake.log().dump() << "\nthe program logged:\n"
      << server->err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bodies().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / ".telemetry-launch"));
}

// The status line alone decides: an accepted launch whose answer body is
// large, or trickles in past the client's 5 s deadline, is sent once and noted.
TEST_F(Telemetry, AnAcceptedEventIsJudgedByItsStatusAlone) {
  struct Case {
    const char* name;
    nlohmann::json answer;
  };
  const Case cases[] = {
      {"a body of 1 MB", {{"status", 202}, {"body_size", 1 << 20}}},
      {"8 bytes over 8 s", {{"status", 202}, {"body_size", 8}, {"piece", 1}, {"piece_delay_ms", 1000}}},
  };
  const auto launch_file = dir.path() / "data" / ".telemetry-launch";
  std::size_t sent_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(launch_file);
    fake.script("telemetry", c.answer);
    auto server = start({"TORVI_TEST_TELEMETRY_FLUSH_MS=100"});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(launch_file); }));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_for_exit(exit_limit), 0);
    const std::size_t sent = bodies().size();
    EXPECT_EQ(sent - sent_before, 1u);
    sent_before = sent;
  }
}

}  // namespace
}  // namespace torvi
