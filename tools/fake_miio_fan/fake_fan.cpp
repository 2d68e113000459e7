/*
 * Runs a UDP responder that plays a miIO fan on its own thread. start binds the socket and
 * launches serve, which waits for a datagram or a stop byte and passes each datagram to answer.
 * That replies to a hello directly; other packets are checked, decrypted and parsed, run once
 * through handle, then encrypted and sealed for sending. The test's thread and the serving thread
 * share the level, the silent flag and the event list under mutex_; the other script fields stay
 * fixed after construction and are read without it.
 */
#include "tools/fake_miio_fan/fake_fan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "app/support/json_text.hpp"
#include "app/support/random.hpp"

namespace torvi::tools {
namespace {

// Recomputes the length field and checksum of a packet whose payload is set.
void seal(std::vector<std::uint8_t>& packet, const miio::Token& token) {
  // The length is big-endian and goes in before the checksum, which is computed over the packet:
  // 80 bytes are stored as 0x00 0x50.
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  const miio::Digest checksum = miio::packet_checksum(packet, token);
  std::copy(checksum.begin(), checksum.end(), packet.begin() + 16);
}

nlohmann::json property_answer(const nlohmann::json& item) {
  nlohmann::json answer = {{"did", item.value("did", "")},
                           {"siid", item.value("siid", 0)},
                           {"piid", item.value("piid", 0)},
                           {"code", 0}};
  return answer;
}

}  // namespace

std::string random_loopback_address() {
  const std::uint64_t draw = random_u64();
  const int a = static_cast<int>(draw % 254) + 1;
  const int b = static_cast<int>((draw >> 8) % 256);
  const int c = static_cast<int>((draw >> 16) % 254) + 1;
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

std::expected<std::unique_ptr<FakeFan>, std::string> FakeFan::start(const std::string& address,
                                                                    FakeFanScript script,
                                                                    std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    ::close(fd);
    return std::unexpected("bad address " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    // The text is copied before close, which may overwrite errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("bind " + address + ": " + error);
  }
  // From here the object owns the descriptor and its destructor closes it; the failure paths above
  // close it themselves.
  std::unique_ptr<FakeFan> fan(new FakeFan(fd, std::move(script)));
  // The raw pointer stays valid when the caller moves the unique_ptr, because the heap object does
  // not move and the destructor joins the thread.
  fan->thread_ = std::thread([raw = fan.get()] { raw->serve(); });
  return fan;
}

FakeFan::FakeFan(int socket, FakeFanScript script) : socket_(socket), script_(std::move(script)) {
  // Without a pipe both ends stay -1, and poll ignores negative descriptors.
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

FakeFan::~FakeFan() {
  const char stop = 's';
  if (wake_[1] >= 0 && ::write(wake_[1], &stop, 1) != 1) {
    // The thread then ends only with the socket's close below.
  }
  ::shutdown(socket_, SHUT_RDWR);
  // Joining comes before the closes so that the thread never polls a descriptor already closed and
  // perhaps reused.
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::vector<std::string> FakeFan::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakeFan::on() const {
  std::lock_guard lock(mutex_);
  return script_.on;
}

int FakeFan::percent() const {
  std::lock_guard lock(mutex_);
  return script_.percent;
}

// Changes the level as if by hand on the device: no event is recorded and no run of late reads
// begins.
void FakeFan::set_level(bool on, int percent) {
  std::lock_guard lock(mutex_);
  script_.on = on;
  script_.percent = percent;
}

void FakeFan::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  script_.silent = silent;
}

bool FakeFan::silent() const {
  std::lock_guard lock(mutex_);
  return script_.silent;
}

void FakeFan::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void FakeFan::serve() {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    // Built anew on each pass so revents start at zero; after an interrupted poll the loop then
    // simply waits again.
    std::array<pollfd, 2> fds{pollfd{socket_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t size = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (size <= 0) continue;
    answer(buffer.data(), static_cast<std::size_t>(size), &sender, sender_size);
  }
}

void FakeFan::answer(const std::uint8_t* data, std::size_t size, const void* sender, unsigned sender_size) {
  const auto send = [&](const std::vector<std::uint8_t>& packet) {
    ::sendto(socket_, packet.data(), packet.size(), 0, static_cast<const sockaddr*>(sender), sender_size);
  };
  std::vector<std::uint8_t> header(32, 0);
  header[0] = 0x21;
  header[1] = 0x31;
  header[3] = 0x20;
  const std::uint32_t did = script_.wrong_did_hello ? script_.did + 1 : script_.did;
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<std::uint8_t>(did >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) header[12 + i] = static_cast<std::uint8_t>(stamp_ >> (24 - 8 * i));

  // Read once, so a set_silent call in the middle of a request cannot split its handling. A silent
  // fan still records a hello but drops commands unrecorded and unapplied.
  const bool silent = this->silent();
  const miio::Header hello = miio::hello_request();
  if (size == 32 && std::equal(hello.begin(), hello.end(), data)) {
    record("hello");
    if (silent) return;
    std::fill(header.begin() + 16, header.end(), 0xFF);
    if (script_.long_hello) header.push_back(0);
    send(header);
    return;
  }
  if (silent || size <= 32 || !miio::is_fan_reply({data, size}, script_.did, script_.token)) return;
  const miio::CipherKeys keys = miio::derive_keys(script_.token);
  auto text = miio::decrypt_reply({data + 32, size - 32}, keys);
  if (!text) return;
  // With exceptions off, malformed text yields a discarded value, which fails the is_object test
  // below.
  const nlohmann::json request = nlohmann::json::parse(*text, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_unsigned()) return;
  const auto id = request["id"].get<std::uint32_t>();
  // Called once, before any packet is built, so the extra faulty replies do not apply or record
  // the command again.
  const std::string reply_text = handle(request, id);

  const auto packet_for = [&](std::string_view reply) {
    std::vector<std::uint8_t> packet = header;
    std::vector<std::uint8_t> cipher = miio::encrypt_text(reply, keys);
    if (script_.bad_padding) {
      // Pad with spaces to a whole block ending in ' ' (32), an impossible pad count.
      std::string padded(reply);
      padded.append(16 - padded.size() % 16, ' ');
      cipher = miio::encrypt_text(padded, keys);
      // Encrypting whole blocks adds a further block of padding; cutting it off leaves the spaces
      // as the last decrypted bytes.
      cipher.resize(padded.size());
    }
    packet.insert(packet.end(), cipher.begin(), cipher.end());
    seal(packet, script_.token);
    return packet;
  };
  if (script_.bad_checksum_first) {
    std::vector<std::uint8_t> broken = packet_for(reply_text);
    // Byte 20 lies inside the checksum at 16 to 31, and flipping it after sealing keeps it wrong.
    broken[20] ^= 0x01;
    send(broken);
  }
  if (script_.mismatched_id_first) {
    nlohmann::json other = nlohmann::json::parse(reply_text);
    // Only the id differs, for example 8 for request 7; the packet is sealed normally, so its
    // checksum matches.
    other["id"] = id + 1;
    send(packet_for(compact_json(other)));
  }
  send(packet_for(reply_text));
}

std::string FakeFan::handle(const nlohmann::json& request, std::uint32_t id) {
  const std::string method = request.value("method", "");
  const nlohmann::json params = request.value("params", nlohmann::json::array());
  nlohmann::json reply = {{"id", id}};
  // Held to the end, so events are pushed directly: record would lock the same non-recursive mutex
  // and deadlock.
  std::lock_guard lock(mutex_);
  if (method == "miIO.info") {
    events_.push_back(method);
    reply["result"] = {{"model", script_.model}, {"fw_ver", "2.0.0"}};
  } else if (method == "get_properties") {
    events_.push_back("get");
    // Counted per request, not per property. With late_reads 2, a write from 40 to 60 is followed
    // by two reads of 40, then 60.
    const bool stale = stale_reads_left_ > 0;
    if (stale) --stale_reads_left_;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : params) {
      nlohmann::json answer = property_answer(item);
      const int piid = item.value("piid", 0);
      if (piid == 1) answer["value"] = stale ? old_on_ : script_.on;
      if (piid == 5) answer["value"] = stale ? old_percent_ : script_.percent;
      items.push_back(answer);
    }
    reply["result"] = items;
  } else if (method == "set_properties") {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : params) {
      const int piid = item.value("piid", 0);
      const nlohmann::json value = item.value("value", nlohmann::json());
      events_.push_back("set " + std::to_string(piid) + "=" + value.dump());
      // The old level is saved only when no late reads are pending, so a request setting both
      // power and speed keeps the values from before its first item, and further writes do not
      // extend the run.
      if (script_.late_reads > 0 && stale_reads_left_ == 0) {
        old_on_ = script_.on;
        old_percent_ = script_.percent;
        stale_reads_left_ = script_.late_reads;
      }
      // A value of the wrong type leaves the level as it was, yet is still recorded and answered
      // with code 0.
      if (piid == 1 && value.is_boolean()) script_.on = value.get<bool>();
      if (piid == 5 && value.is_number_integer()) script_.percent = value.get<int>();
      items.push_back(property_answer(item));
    }
    reply["result"] = items;
  } else {
    events_.push_back(method);
    reply["error"] = {{"code", -9999}, {"message", "unknown method"}};
  }
  // Applied after the method has run, so a write takes effect even though the client is told it
  // failed.
  if (script_.error_reply) {
    reply.erase("result");
    reply["error"] = {{"code", -5001}, {"message", "command error"}};
  }
  return compact_json(reply);
}

}  // namespace torvi::tools
