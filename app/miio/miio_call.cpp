/*
 * Runs one request over a single UDP socket as a chain of coroutines: the hello to the known
 * address, discovery if that stays silent, then the encrypted request. The steps share one receive
 * buffer, so a datagram's bytes hold only until the next receive. Both waiting loops drop
 * datagrams that do not fit and keep listening until a fixed deadline. The header from the
 * accepted hello reply goes into the request, so the hello must come first. The caller's settings
 * change only after a usable result has arrived.
 */
#include "app/miio/miio_call.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/support/random.hpp"

namespace torvi::miio {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Buffer = std::array<std::uint8_t, receive_buffer_size>;

// Each wait for an answer gets this long. A call that goes through discovery can wait three times
// (known address, discovery, reply), so about 2.7 s in all.
constexpr auto step_wait = std::chrono::milliseconds(900);
constexpr std::uint32_t limited_broadcast = 0xFFFFFFFF;

// Socket failures get the kind `other`, which keeps them apart from `timed_out`, the kind of a
// passed deadline.
IoError socket_error(const boost::system::error_code& error) { return {IoKind::other, error.message()}; }

udp::endpoint fan_endpoint(std::uint32_t address) {
  return {boost::asio::ip::address_v4(address), miio_port};
}

// One datagram, or the deadline passed, or the socket failed.
struct Datagram {
  // How many bytes at the start of the shared buffer belong to this datagram; the rest may be left
  // from an earlier one.
  std::size_t size = 0;
  udp::endpoint sender;
};
struct DeadlinePassed {};
using Received = std::variant<Datagram, DeadlinePassed, IoError>;

// The deadline is a point in time, not a duration: a caller that drops a datagram and calls again
// does not lengthen its wait.
awaitable<Received> receive_before(udp::socket& socket, Buffer& buffer, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(socket.get_executor(), deadline);
  udp::endpoint sender;
  auto receive = socket.async_receive_from(boost::asio::buffer(buffer), sender,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  auto expire = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Whichever finishes first cancels the other. as_tuple turns errors into values, so a failed
  // receive also ends the race instead of throwing. The operator resumes only when both are done,
  // so `sender` and the buffer are no longer in use by then.
  auto raced = co_await (std::move(receive) || std::move(expire));
  if (raced.index() == 1) co_return DeadlinePassed{};
  auto [error, size] = std::get<0>(raced);
  if (error) co_return socket_error(error);
  co_return Datagram{size, sender};
}

// The v4 test also protects the callers' to_v4(), which throws for any other address.
bool from_fan_port(const udp::endpoint& sender) {
  return sender.address().is_v4() && sender.port() == miio_port;
}

// Waits for the hello reply: from `ip` only, or from any private address
// while discovering. The sender of the accepted reply is the fan.
struct HelloReply {
  // Kept whole, because the request's header is built from it.
  Header header{};
  std::uint32_t address = 0;
};
using HelloOutcome = std::variant<HelloReply, DeadlinePassed, IoError>;

awaitable<HelloOutcome> await_hello(udp::socket& socket, Buffer& buffer, const FanConfig& config,
                                    bool discovering, Clock::time_point deadline) {
  for (;;) {
    Received received = co_await receive_before(socket, buffer, deadline);
    if (auto* failed = std::get_if<IoError>(&received)) co_return *failed;
    if (std::holds_alternative<DeadlinePassed>(received)) co_return DeadlinePassed{};
    const Datagram& datagram = std::get<Datagram>(received);
    if (!from_fan_port(datagram.sender)) continue;
    const std::uint32_t address = datagram.sender.address().to_v4().to_uint();
    // The known address is matched exactly, whether private or not; while discovering, the device
    // id in the header is what tells this fan from other devices.
    const bool sender_fits = discovering ? is_private_ipv4(address) : address == config.ip;
    const std::span<const std::uint8_t> bytes(buffer.data(), datagram.size);
    if (!sender_fits || !is_hello_reply(bytes, config.did)) continue;
    HelloReply reply;
    // Copied out, since the next receive overwrites the buffer.
    std::copy(bytes.begin(), bytes.end(), reply.header.begin());
    reply.address = address;
    co_return reply;
  }
}

// Used for broadcasts only: a target that cannot be reached must not stop the hello from going to
// the others.
awaitable<void> send_ignoring_errors(udp::socket& socket, std::span<const std::uint8_t> packet,
                                     udp::endpoint target) {
  co_await socket.async_send_to(boost::asio::buffer(packet.data(), packet.size()), target,
                                boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The broadcast hello and its wait, after the fan's own address stayed silent.
awaitable<HelloOutcome> discover(udp::socket& socket, Buffer& buffer, const FanConfig& config,
                                 const Discovery& discovery) {
  boost::system::error_code error;
  // Without this option the system refuses to send to a broadcast address.
  socket.set_option(boost::asio::socket_base::broadcast(true), error);
  if (error) co_return socket_error(error);
  if (discovery.broadcast) {
    const Header hello = hello_request();
    co_await send_ignoring_errors(socket, hello, fan_endpoint(limited_broadcast));
    auto targets = discovery.targets();
    // The limited broadcast has already gone out here, yet a failure to list the interfaces still
    // ends the discovery with that error.
    if (!targets) co_return targets.error();
    for (const std::uint32_t target : *targets)
      co_await send_ignoring_errors(socket, hello, fan_endpoint(target));
  }
  // The wait starts after the last send. It also runs when broadcasting is off, and a late answer
  // from the known address counts here too if that address is private.
  co_return co_await await_hello(socket, buffer, config, true, Clock::now() + step_wait);
}

// Waits for the reply to `request_id` from the fan at `address`.
awaitable<std::expected<nlohmann::ordered_json, IoError>> await_reply(udp::socket& socket, Buffer& buffer,
                                                                      const FanConfig& config,
                                                                      std::uint32_t address,
                                                                      std::uint32_t request_id,
                                                                      Clock::time_point deadline) {
  const CipherKeys keys = derive_keys(config.token);
  for (;;) {
    Received received = co_await receive_before(socket, buffer, deadline);
    if (auto* failed = std::get_if<IoError>(&received)) co_return std::unexpected(*failed);
    if (std::holds_alternative<DeadlinePassed>(received)) co_return std::unexpected(timed_out());
    const Datagram& datagram = std::get<Datagram>(received);
    // The address test comes second because to_v4() needs the v4 check before it.
    if (!from_fan_port(datagram.sender) || datagram.sender.address().to_v4().to_uint() != address) continue;
    const std::span<const std::uint8_t> bytes(buffer.data(), datagram.size);
    // The checksum is tested before decryption, so a datagram not made with this token is skipped
    // and does not end the call.
    if (!is_fan_reply(bytes, config.did, config.token)) continue;
    auto text = decrypt_reply(bytes.subspan(header_size), keys);
    // From here on the datagram carries a valid checksum, so bad padding or bad JSON ends the
    // call; only a reply to another id sends the loop on.
    if (!text) co_return std::unexpected(text.error());
    ReplyOutcome outcome = read_reply_text(*text, request_id);
    if (std::holds_alternative<IgnoreReply>(outcome)) continue;
    if (auto* failed = std::get_if<IoError>(&outcome)) co_return std::unexpected(std::move(*failed));
    co_return std::move(std::get<nlohmann::ordered_json>(outcome));
  }
}

}  // namespace

bool is_private_ipv4(std::uint32_t address) {
  return (address >> 24) == 10 || (address >> 20) == 0xAC1 || (address >> 16) == 0xC0A8;
}

std::expected<std::vector<std::uint32_t>, IoError> private_interface_broadcasts() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(socket_error({errno, boost::system::system_category()}));
  // Frees the list on every way out; the entries read below point into it.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  std::vector<std::uint32_t> targets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // The broadcast address shares its storage with a point-to-point link's peer address, so the
    // flag has to be checked before it is read.
    if (!(entry->ifa_flags & IFF_BROADCAST) || entry->ifa_broadaddr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
    if (!is_private_ipv4(ntohl(address->sin_addr.s_addr))) continue;
    targets.push_back(ntohl(broadcast->sin_addr.s_addr));
  }
  return targets;
}

std::uint32_t random_request_id() {
  // Rejection keeps the draw uniform over the 2147483647 ids.
  constexpr std::uint64_t ids = 2147483647;
  // The largest multiple of `ids` that fits. UINT64_MAX % ids is 3, so only the top four values
  // are drawn again.
  constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % ids;
  for (;;) {
    const std::uint64_t draw = random_u64();
    // The remainder runs from 0 to 2147483646; adding 1 moves it to 1 to 2147483647.
    if (draw < limit) return static_cast<std::uint32_t>(draw % ids + 1);
  }
}

// `config` is held by reference across every suspension, so it must outlive the call; method and
// params are the coroutine's own.
awaitable<std::expected<nlohmann::ordered_json, IoError>> miio_call(FanConfig& config, std::string method,
                                                                    nlohmann::ordered_json params,
                                                                    Discovery discovery) {
  const auto executor = co_await boost::asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  // Port 0 lets the system choose a free port, which serves the whole exchange.
  if (!error) socket.bind(udp::endpoint(udp::v4(), 0), error);
  if (error) co_return std::unexpected(socket_error(error));
  Buffer buffer{};

  const Header hello = hello_request();
  co_await socket.async_send_to(boost::asio::buffer(hello), fan_endpoint(config.ip),
                                boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error) co_return std::unexpected(socket_error(error));
  HelloOutcome answered = co_await await_hello(socket, buffer, config, false, Clock::now() + step_wait);
  // Only silence leads to discovery; a socket error ends the call below.
  if (std::holds_alternative<DeadlinePassed>(answered))
    answered = co_await discover(socket, buffer, config, discovery);
  if (auto* failed = std::get_if<IoError>(&answered)) co_return std::unexpected(*failed);
  if (std::holds_alternative<DeadlinePassed>(answered)) co_return std::unexpected(timed_out());
  const HelloReply fan = std::get<HelloReply>(answered);

  const std::uint32_t request_id = random_request_id();
  auto packet = encode_request(fan.header, config.token, request_text(request_id, method, params));
  if (!packet) co_return std::unexpected(packet.error());
  // Sent to the address that answered, which after discovery may differ from config.ip.
  co_await socket.async_send_to(boost::asio::buffer(*packet), fan_endpoint(fan.address),
                                boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error) co_return std::unexpected(socket_error(error));
  auto result =
      co_await await_reply(socket, buffer, config, fan.address, request_id, Clock::now() + step_wait);
  // A failed call leaves the old address in place, even if discovery found another.
  if (result) config.ip = fan.address;
  co_return result;
}

}  // namespace torvi::miio
