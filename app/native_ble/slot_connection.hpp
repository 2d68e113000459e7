// One slot's connection task and the channels that reach it.
//
// `run_ble_slot_connection` owns the link to one device for as long as the
// rider wants it: it connects and subscribes under a 12-s deadline, announces
// the connection, remembers the device, forwards notifications to the event
// sink, executes trainer commands, checks the link every 2 s, and after a loss
// tries again 3 s apart until it is told to stop. A write that fails is
// followed by a check of the link: a command that met a lost link is answered
// as lost, never as refused. A trainer that may still hold resistance from
// before (a lost link, an unclean exit) is released before anything else is
// written to it. Its decisions come from the pure `SlotMachine` and
// `NotificationFilter`; this file performs them.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/native_ble/ble_central.hpp"
#include "app/native_ble/ble_event.hpp"
#include "app/native_ble/remembered_devices.hpp"
#include "app/native_ble/trainer_hold.hpp"
#include "app/sensors/fec.hpp"
#include "app/support/task_handle.hpp"

namespace torvi::native_ble {

inline constexpr std::chrono::seconds attempt_deadline{12};
inline constexpr std::chrono::seconds operation_deadline{2};
inline constexpr std::chrono::seconds liveness_period{2};
inline constexpr std::chrono::seconds reconnect_delay{3};

// ---- stop channel: a single-value watch of a boolean -------------------------

struct StopState {
  std::mutex mutex;
  bool value = false;
  bool sender_gone = false;
  std::shared_ptr<support::Wakeup> wakeup;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { close(); }

  void send_stop();

 private:
  void close();
  std::shared_ptr<StopState> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  void attach(std::shared_ptr<support::Wakeup> wakeup);
  // The channel holds true.
  bool holds_true() const;
  // True was sent or the sender is gone: either ends the attempt and the waits.
  bool changed_or_closed() const;

 private:
  std::shared_ptr<StopState> state_;
};

// ---- trainer commands ------------------------------------------------------

// Why a command was not carried out.
struct CommandFailure {
  // The link was down, or went while the command waited or was written:
  // the trainer's loss, not its refusal.
  bool link_lost = false;
  std::string text;  // the library's error text or our own, for the log

  bool operator==(const CommandFailure&) const = default;
};

using CommandReply = std::expected<void, CommandFailure>;

// The one-shot reply of one command. Dropping the sender unanswered closes it.
struct ReplyState {
  explicit ReplyState(const boost::asio::any_io_executor& executor) : wakeup(executor) {}
  std::mutex mutex;
  std::optional<CommandReply> reply;
  bool closed = false;
  support::Wakeup wakeup;
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void send(CommandReply reply);

 private:
  std::shared_ptr<ReplyState> state_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  // The reply, or none when the task dropped the command unanswered.
  awaitable<std::optional<CommandReply>> wait();

 private:
  std::shared_ptr<ReplyState> state_;
};

struct QueuedCommand {
  sensors::TrainerCommand command;
  ReplySender reply;
};

struct CommandQueueState {
  std::mutex mutex;
  std::optional<QueuedCommand> item;  // capacity 1
  bool sender_gone = false;
  bool receiver_gone = false;
  // True only while the task runs its event loop: a command sent at any other
  // time (connecting, reconnecting, waiting to retry) is answered at once.
  bool accepting = false;
  std::shared_ptr<support::Wakeup> wakeup;
};

enum class CommandSendError : std::uint8_t { full, closed };

class CommandSender {
 public:
  CommandSender(std::shared_ptr<CommandQueueState> state, boost::asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&&) noexcept = default;
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();

  // Queues the command without waiting; the receiver yields its reply.
  std::expected<ReplyReceiver, CommandSendError> try_send(sensors::TrainerCommand command);

 private:
  std::shared_ptr<CommandQueueState> state_;
  boost::asio::any_io_executor executor_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueueState> state) : state_(std::move(state)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();
  void attach(std::shared_ptr<support::Wakeup> wakeup);
  std::optional<QueuedCommand> try_pop() const;
  // Opens or closes the queue to new commands (see `accepting`).
  void set_accepting(bool accepting) const;
  // Every sender is gone and nothing is left.
  bool closed() const;

 private:
  std::shared_ptr<CommandQueueState> state_;
};

// ---- the connection entry and the task -------------------------------------

// The entry of the bridge's `connections` map for one slot.
struct SlotConnection {
  std::string id;
  StopSender stop;
  CommandSender commands;
  std::shared_ptr<std::atomic<bool>> can_control;
  support::TaskHandle task;
};

struct SlotTaskInputs {
  std::string device_id;
  std::string device_name;
  std::shared_ptr<Peripheral> peripheral;
  BleEventSink sink;
  std::shared_ptr<std::atomic<bool>> can_control;
  CommandReceiver commands;
  StopReceiver stop;
  std::shared_ptr<RememberedDevices> remembered;
  boost::asio::any_io_executor disk;  // where the remembered devices are written
  sensors::Slot slot;
  // Trainer slot: whether a release is owed (written first once ready).
  std::shared_ptr<TrainerHold> hold;
};

// The channels of a new connection: the entry's sending sides and the task's
// receiving sides. The task is not spawned yet.
struct NewSlotChannels {
  StopSender stop_sender;
  StopReceiver stop_receiver;
  CommandSender command_sender;
  CommandReceiver command_receiver;
  std::shared_ptr<std::atomic<bool>> can_control;
};
NewSlotChannels make_slot_channels(const boost::asio::any_io_executor& executor);

awaitable<void> run_ble_slot_connection(SlotTaskInputs inputs);

// Spawns the task on `executor`; the handle ends with it, normally or not.
support::TaskHandle spawn_slot_connection(const boost::asio::any_io_executor& executor,
                                          SlotTaskInputs inputs);

}  // namespace torvi::native_ble
