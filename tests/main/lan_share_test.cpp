// LAN sharing through the real program. Whatever needs a private address runs
// inside network namespaces this test creates: the program in one, the
// "phone" in another, joined by two veth pairs (one named like a container
// bridge). Nothing is ever shared on this machine's own interfaces. Without
// the rights to create namespaces those tests are skipped. The network API's
// own checks run on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/support/files.hpp"
#include "app/support/random.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_release.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct Reply {
  int status = 0;  // 0: no answer (refused or closed)
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    std::smatch match;
    const std::regex line("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(head, match, line) ? match[1].str() : "";
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One HTTP/1.1 exchange on a fresh connection, optionally from `from`.
Reply exchange(const std::string& to, std::uint16_t port, const std::string& request,
               const std::string& from = "") {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!from.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  socket.connect(tcp::endpoint(asio::ip::make_address(to), port), ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(request), ec);
  std::string text;
  asio::read(socket, asio::dynamic_buffer(text), ec);
  Reply reply;
  const auto end = text.find("\r\n\r\n");
  if (text.size() < 12 || end == std::string::npos) return {};
  reply.status = std::stoi(text.substr(9, 3));
  reply.head = text.substr(0, end + 2);
  reply.body = text.substr(end + 4);
  return reply;
}

struct Request {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::string cookie;
  bool same_origin = true;  // an Origin naming the Host, as browsers send on POST
};

Reply send(const std::string& to, std::uint16_t port, const Request& r, const std::string& from = "") {
  const std::string host = to + ":" + std::to_string(port);
  std::string text = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (r.method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (r.same_origin) text += "Origin: http://" + host + "\r\n";
  }
  if (!r.cookie.empty()) text += "Cookie: " + r.cookie + "\r\n";
  return exchange(to, port, text + "\r\n" + r.body, from);
}

// Runs `work` on a thread of its own inside the namespace `name`.
template <typename Work>
void in_namespace(const std::string& name, Work work) {
  std::thread thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(entered) << name;
    work();
  });
  thread.join();
}

// "…h" holds the program, "…p" the phone. docker0 (172.16.5.1, listed first)
// and lan0 (10.77.0.1, with link-local and shared-space addresses beside it)
// join them; the phone has 10.77.0.2 and 10.77.0.3 and 172.16.5.2.
class LanLab {
 public:
  LanLab() : name_("tl" + random_hex(3)) {
    const std::string h = "ip -n " + host() + " ", p = "ip -n " + phone() + " ";
    ok_ = shell("ip netns add " + host()) && shell("ip netns add " + phone()) &&
          shell(h + "link add docker0 type veth peer name dk0 netns " + phone()) &&
          shell(h + "link add lan0 type veth peer name lan0 netns " + phone()) &&
          shell(h + "addr add 172.16.5.1/24 dev docker0") && shell(h + "addr add 10.77.0.1/24 dev lan0") &&
          shell(h + "addr add 169.254.7.1/16 dev lan0") && shell(h + "addr add 100.64.0.9/10 dev lan0") &&
          shell(p + "addr add 172.16.5.2/24 dev dk0") && shell(p + "addr add 10.77.0.2/24 dev lan0") &&
          shell(p + "addr add 10.77.0.3/24 dev lan0") && shell(h + "link set lo up") &&
          shell(h + "link set docker0 up") && shell(h + "link set lan0 up") && shell(p + "link set lo up") &&
          shell(p + "link set dk0 up") && shell(p + "link set lan0 up");
  }
  ~LanLab() {
    shell("ip netns del " + host());
    shell("ip netns del " + phone());
  }
  bool ok() const { return ok_; }
  std::string host() const { return name_ + "h"; }
  std::string phone() const { return name_ + "p"; }

 private:
  std::string name_;
  bool ok_ = false;
};

bool can_create_namespaces() { return ::geteuid() == 0 && shell("ip netns list"); }

class LanSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_create_namespaces())
      GTEST_SKIP() << "no rights to create network namespaces (needs root and ip)";
    lab_ = std::make_unique<LanLab>();
    ASSERT_TRUE(lab_->ok()) << "could not build the namespaces";
  }
  // `launcher` runs after "ip netns exec" and must exec the program in turn.
  void start(const std::vector<std::string>& env = {}, const std::string& program = torvi_binary(),
             const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> in_host = {"ip", "netns", "exec", lab_->host()};
    in_host.insert(in_host.end(), launcher.begin(), launcher.end());
    server_ = std::make_unique<ServerProcess>(dir_.path().string(), std::vector<std::string>{}, env, program,
                                              in_host);
    ASSERT_NE(server_->out().find("Local:"), std::string::npos) << server_->err();
  }
  std::uint16_t port() const { return server_->port(); }
  // The computer's own browser, inside the program's namespace.
  Reply local(const Request& request) {
    Reply reply;
    in_namespace(lab_->host(), [&] { reply = send("127.0.0.1", port(), request); });
    return reply;
  }
  Reply network(const std::string& action) {
    return local({.method = "POST", .path = "/api/network", .body = R"({"action":")" + action + "\"}"});
  }
  Reply phone(const std::string& to, const Request& request, const std::string& from) {
    Reply reply;
    in_namespace(lab_->phone(), [&] { reply = send(to, port(), request, from); });
    return reply;
  }
  // Invites and pairs the phone at 10.77.0.2; its session cookie ("name=token"),
  // or empty when pairing failed.
  std::string invite_and_pair_phone() {
    const std::string code = network("invite").json()["code"];
    const Reply paired =
        phone("10.77.0.1", {.method = "POST", .path = "/api/pair", .body = R"({"code":")" + code + "\"}"},
              "10.77.0.2");
    EXPECT_EQ(paired.status, 204) << paired.body;
    if (paired.status != 204) return "";
    const std::string set_cookie = paired.header("set-cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }
  std::string url(const std::string& address) const {
    return "http://" + address + ":" + std::to_string(port()) + "/";
  }

  TempDir dir_;
  std::unique_ptr<LanLab> lab_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(LanSharing, InviteOffersRealInterfacesFirstAndPairsOneBrowserAtOneAddress) {
  start();
  const Reply invited = network("invite");
  ASSERT_EQ(invited.status, 200) << invited.body;
  const auto state = invited.json();
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["urls"], nlohmann::json::array({url("10.77.0.1"), url("172.16.5.1")}));
  const std::string code = state["code"];
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{12}")));
  EXPECT_GE(state["remaining"], 298);

  // Unpaired: the pairing page, on both addresses, and nothing else.
  EXPECT_NE(phone("10.77.0.1", {.path = "/"}, "10.77.0.2").body.find("设备配对"), std::string::npos);
  EXPECT_NE(phone("172.16.5.1", {.path = "/"}, "172.16.5.2").body.find("设备配对"), std::string::npos);
  EXPECT_EQ(phone("10.77.0.1", {.path = "/api/sensors"}, "10.77.0.2").status, 401);

  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Reply paired =
      phone("10.77.0.1", {.method = "POST", .path = "/api/pair", .body = R"({"code":")" + upper + "\"}"},
            "10.77.0.2");
  ASSERT_EQ(paired.status, 204) << paired.body;
  const std::string set_cookie = paired.header("set-cookie");
  EXPECT_EQ(set_cookie.substr(0, set_cookie.find('=')), "torvi_pair_" + std::to_string(port()));
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  const Reply sensors = phone("10.77.0.1", {.path = "/api/sensors", .cookie = cookie}, "10.77.0.2");
  EXPECT_EQ(sensors.status, 200);
  EXPECT_TRUE(sensors.json().contains("live")) << sensors.body;
  // The same cookie from the phone's other address is not the paired browser.
  EXPECT_EQ(phone("10.77.0.1", {.path = "/api/sensors", .cookie = cookie}, "10.77.0.3").status, 401);
  // Nor does the code pair a second time.
  EXPECT_EQ(phone("10.77.0.1", {.method = "POST", .path = "/api/pair", .body = R"({"code":")" + code + "\"}"},
                  "10.77.0.3")
                .status,
            403);
  // The computer's own API stays its own, and so do its update downloads.
  EXPECT_EQ(phone("10.77.0.1", {.path = "/api/network", .cookie = cookie}, "10.77.0.2").status, 403);
  const Reply download =
      phone("10.77.0.1", {.path = "/api/update/download?version=0.1.3", .cookie = cookie}, "10.77.0.2");
  EXPECT_EQ(download.status, 403);
  EXPECT_EQ(download.body, "");
}

// An offered update is this computer's own: its browser sees it under
// "desktopUpdate" while a paired phone polling at the same moment sees null.
TEST_F(LanSharing, APairedPhoneNeverSeesTheOfferedUpdate) {
  // The fake release service runs beside the program, in its namespace.
  std::unique_ptr<FakeRelease> fake;
  in_namespace(lab_->host(), [&] {
    fake = std::make_unique<FakeRelease>();
    if (fake->ready()) fake->script("check", {{"status", 200}});
  });
  ASSERT_TRUE(fake->ready());
  auto env = fake_service_environment(fake->ca_file().string(), fake->port(),
                                      {"service.torvi.app", "downloads.torvi.app"});
  env.push_back("TORVI_DISABLE_UPDATES=0");
  start(env, torvi_test_build_binary());
  const auto desktop_update = [](const Reply& sensors) {
    return sensors.json().value("desktopUpdate", nlohmann::json());
  };
  nlohmann::json offered;
  eventually([&] { return !(offered = desktop_update(local({.path = "/api/sensors"}))).is_null(); });
  ASSERT_EQ(offered.value("version", ""), "0.1.3") << server_->err();

  const std::string cookie = invite_and_pair_phone();
  ASSERT_FALSE(cookie.empty());
  const Reply on_phone = phone("10.77.0.1", {.path = "/api/sensors", .cookie = cookie}, "10.77.0.2");
  ASSERT_EQ(on_phone.status, 200);
  EXPECT_TRUE(on_phone.json().contains("desktopUpdate")) << on_phone.body;
  EXPECT_TRUE(desktop_update(on_phone).is_null()) << on_phone.body;
  EXPECT_EQ(desktop_update(local({.path = "/api/sensors"})), offered);
}

// Whether the server has closed its end of a connected socket.
bool closed_by_server(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// With 256 descriptors the program keeps at most 128 connections per
// listener: a flood of 300 idle sockets from a device that never paired would
// fill that. It gets 64 of its own, each for a short while, and the paired
// phone and the computer's own browser are served throughout.
TEST_F(LanSharing, AnUnpairedDevicesIdleFloodLocksNobodyOut) {
  start({}, torvi_binary(), {"/usr/bin/prlimit", "--nofile=256:256"});
  const std::string cookie = invite_and_pair_phone();
  ASSERT_FALSE(cookie.empty());

  constexpr std::size_t flood = 300, unpaired_share = 64;
  std::vector<int> sockets;
  in_namespace(lab_->phone(), [&] {
    sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    sockaddr_in to = from;
    ::inet_pton(AF_INET, "10.77.0.3", &from.sin_addr);
    ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    to.sin_port = htons(port());
    for (std::size_t i = 0; i < flood; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      sockets.push_back(fd);
    }
  });
  const auto closed_count = [&] { return std::count_if(sockets.begin(), sockets.end(), closed_by_server); };
  eventually([&] { return closed_count() >= static_cast<long>(flood - unpaired_share); });
  EXPECT_EQ(closed_count(), static_cast<long>(flood - unpaired_share));

  EXPECT_EQ(phone("10.77.0.1", {.path = "/api/sensors", .cookie = cookie}, "10.77.0.2").status, 200);
  EXPECT_EQ(local({.path = "/api/sensors"}).status, 200);
  // The flood's share is held only briefly, far short of a paired screen's 75 s.
  for (int i = 0; i < 600 && closed_count() < static_cast<long>(flood); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed_count(), static_cast<long>(flood));
  for (const int fd : sockets) ::close(fd);
  EXPECT_NE(server_->err().find("Too many connections from untrusted peers, closing new ones"),
            std::string::npos)
      << server_->err();
  EXPECT_EQ(server_->err().find("Too many open connections"), std::string::npos) << server_->err();
}

TEST_F(LanSharing, TenWrongCodesLockTheCodeAndDisableClosesTheListeners) {
  start();
  const std::string code = network("invite").json()["code"];
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(
        phone("10.77.0.1", {.method = "POST", .path = "/api/pair", .body = R"({"code":"000000000000"})"},
              "10.77.0.2")
            .status,
        403);
  }
  const Reply late =
      phone("10.77.0.1", {.method = "POST", .path = "/api/pair", .body = R"({"code":")" + code + "\"}"},
            "10.77.0.2");
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.json()["message"], "配对码不可用，请在主机生成新码。");
  EXPECT_TRUE(local({.path = "/api/network"}).json()["code"].is_null());

  const Reply disabled = network("disable");
  EXPECT_EQ(disabled.json()["enabled"], false);
  EXPECT_EQ(disabled.json()["urls"], nlohmann::json::array());
  EXPECT_EQ(phone("10.77.0.1", {.path = "/pair"}, "10.77.0.2").status, 0);
  EXPECT_EQ(phone("172.16.5.1", {.path = "/pair"}, "172.16.5.2").status, 0);
  EXPECT_NE(server_->err().find("LAN sharing disabled"), std::string::npos);
}

TEST_F(LanSharing, TakenAndVanishedAddressesAreLeftOut) {
  start();
  // Something else holds the port on the bridge's address.
  asio::io_context io;
  tcp::acceptor taken(io);
  in_namespace(lab_->host(), [&] {
    taken.open(tcp::v4());
    taken.bind(tcp::endpoint(asio::ip::make_address("172.16.5.1"), port()));
    taken.listen();
  });
  const Reply first = network("invite");
  EXPECT_EQ(first.json()["urls"], nlohmann::json::array({url("10.77.0.1")}));
  EXPECT_NE(server_->err().find("Could not bind LAN listener"), std::string::npos);

  // The Wi-Fi address goes away and the bridge's port comes free: the next
  // invite offers only what answers.
  taken.close();
  ASSERT_TRUE(shell("ip -n " + lab_->host() + " addr del 10.77.0.1/24 dev lan0"));
  const Reply second = network("invite");
  EXPECT_EQ(second.json()["urls"], nlohmann::json::array({url("172.16.5.1")}));
  EXPECT_EQ(phone("172.16.5.1", {.path = "/pair.js"}, "172.16.5.2").status, 200);

  ASSERT_TRUE(shell("ip -n " + lab_->host() + " addr del 172.16.5.1/24 dev docker0"));
  const Reply none = network("invite");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json()["message"], "没有可用的局域网地址，请检查 Wi-Fi 和端口。");
  EXPECT_EQ(local({.path = "/api/network"}).json()["enabled"], false);
}

// The network API's own checks, on loopback only: no invite here.
class NetworkApi : public ::testing::Test {
 protected:
  Reply call(const Request& request) { return send("127.0.0.1", server_.port(), request); }
  Reply save_port(const std::string& value) {
    return call(
        {.method = "POST", .path = "/api/network", .body = R"({"action":"port","port":)" + value + "}"});
  }
  TempDir dir_;
  ServerProcess server_{dir_.path().string()};
};

TEST_F(NetworkApi, StateDocumentAndSavedPort) {
  const Reply state = call({.path = "/api/network"});
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.body, R"({"code":null,"enabled":false,"port":)" + std::to_string(server_.port()) +
                            R"(,"remaining":null,"savedPort":null,"urls":[]})");

  for (const char* bad : {"1023", "65536", "\"8080\"", "8080.5", "-8080", "8e3", "null"}) {
    const Reply refused = save_port(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.json()["message"], "端口范围为 1024–65535。") << bad;
  }
  // A port this computer is using now.
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Reply in_use = save_port(std::to_string(busy.local_endpoint().port()));
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.json()["message"], "该端口当前无法使用。");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "network-port.json"));

  // The running port is saved without a test; the file holds bare digits.
  const Reply saved = save_port(std::to_string(server_.port()));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["savedPort"], server_.port());
  EXPECT_EQ(read_file(dir_.path() / "network-port.json").value_or(""), std::to_string(server_.port()));
  EXPECT_NE(server_.err().find("Saved port for next startup"), std::string::npos);
}

TEST_F(NetworkApi, RefusesOtherCallersAndBodies) {
  EXPECT_EQ(
      call(
          {.method = "POST", .path = "/api/network", .body = R"({"action":"disable"})", .same_origin = false})
          .status,
      403);
  EXPECT_EQ(call({.method = "PUT", .path = "/api/network"}).status, 405);
  const Reply unknown = call({.method = "POST", .path = "/api/network", .body = R"({"action":"Invite"})"});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["message"], "未知操作。");
  const Reply not_json = call({.method = "POST", .path = "/api/network", .body = "action=invite"});
  EXPECT_EQ(not_json.json()["message"], "无效请求。");
  const Reply long_body = call({.method = "POST",
                                .path = "/api/network",
                                .body = R"({"action":"disable","x":")" + std::string(1024, 'x') + "\"}"});
  EXPECT_EQ(long_body.json()["message"], "无效请求。");
  // Disabling what is off changes nothing and logs nothing.
  EXPECT_EQ(call({.method = "POST", .path = "/api/network", .body = R"({"action":"disable"})"}).status, 200);
  EXPECT_EQ(server_.err().find("LAN sharing disabled"), std::string::npos);
  // A request from this computer whose Host names a LAN address is a LAN client's.
  for (const char* path : {"/api/network", "/api/update/download?version=0.1.3"}) {
    const Reply lan =
        exchange("127.0.0.1", server_.port(),
                 std::string("GET ") + path + " HTTP/1.1\r\nHost: 192.168.1.20\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(lan.status, 403) << path;
    EXPECT_EQ(lan.body, "") << path;
  }
}

}  // namespace
}  // namespace torvi
