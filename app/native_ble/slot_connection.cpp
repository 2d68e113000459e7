/*
 * Keeps one slot's Bluetooth device connected from the first attempt until a stop. The task
 * follows a SlotMachine: attempt, ready loop, wait, attempt again, then stopping and the end.
 * Callers reach it through two mutex-guarded channels, one for the stop and one holding a single
 * trainer command, while each command gets its own reply state. Stop, commands and notifications
 * all signal one shared wakeup, so a wake says only that something changed and each waiter checks
 * its own state again. Commands are accepted only while the ready loop runs.
 */
#include "app/native_ble/slot_connection.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/native_ble/slot_logic.hpp"
#include "app/support/log.hpp"
#include "app/support/random.hpp"

namespace torvi::native_ble {

namespace {

constexpr std::string_view slot_log_target = "torvi::native_ble";

// The answer to a command that met no link.
CommandReply trainer_disconnected() {
  return std::unexpected(CommandFailure{.link_lost = true, .text = std::string(error_trainer_disconnected)});
}

CommandReply command_refused(std::string text) {
  return std::unexpected(CommandFailure{.text = std::move(text)});
}

// Changes a channel's state under its lock, then wakes its receiver, if one is
// attached, once the lock is released.
template <typename State, typename Change>
void change_and_wake(State& state, Change change) {
  std::shared_ptr<support::Wakeup> wakeup;
  {
    std::lock_guard lock(state.mutex);
    change(state);
    // Copied under the lock, because attach may replace the pointer from elsewhere; the copy also
    // keeps the wakeup alive through notify.
    wakeup = state.wakeup;
  }
  if (wakeup) wakeup->notify();
}

}  // namespace

// ---- stop channel ----------------------------------------------------------

void StopSender::send_stop() {
  // Nothing here sets the value back to false, so a stop stays visible however late the receiver
  // looks.
  if (state_) change_and_wake(*state_, [](StopState& state) { state.value = true; });
}

// Marks the sender as gone without asking for a stop: changed_or_closed then turns true while
// holds_true stays as it was. A second call finds no state and does nothing.
void StopSender::close() {
  if (!state_) return;
  change_and_wake(*state_, [](StopState& state) { state.sender_gone = true; });
  state_.reset();
}

// A change made before this call wakes nobody, so the receiver must look at the state before its
// first wait, as wait_for_stop does.
void StopReceiver::attach(std::shared_ptr<support::Wakeup> wakeup) {
  std::lock_guard lock(state_->mutex);
  state_->wakeup = std::move(wakeup);
}

bool StopReceiver::holds_true() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopReceiver::changed_or_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->value || state_->sender_gone;
}

// ---- replies ----------------------------------------------------------------

ReplySender::~ReplySender() {
  // A sender that was moved from has no state and must not close the reply its successor still
  // owes.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Closing does not discard an answer already stored: wait looks for the reply before it looks
    // at this flag.
    state_->closed = true;
  }
  state_->wakeup.notify();
}

void ReplySender::send(CommandReply reply) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // The first answer wins; a later one is dropped.
    if (!state_->reply) state_->reply = std::move(reply);
  }
  state_->wakeup.notify();
}

awaitable<std::optional<CommandReply>> ReplyReceiver::wait() {
  // The local copy keeps the reply state alive across the suspensions below, even if the receiver
  // object goes away meanwhile.
  auto state = state_;
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (state->reply) co_return std::move(state->reply);
      if (state->closed) co_return std::nullopt;
    }
    co_await state->wakeup.wait();
  }
}

// ---- command queue -----------------------------------------------------------

CommandSender::~CommandSender() {
  // A command still queued is not withdrawn: closed reports true only once that item has been
  // taken.
  if (state_) change_and_wake(*state_, [](CommandQueueState& state) { state.sender_gone = true; });
}

// Hands over one command without waiting. A command sent while no link is ready still yields a
// receiver, already answered as disconnected; only a full queue or a departed receiver is returned
// as a send error.
std::expected<ReplyReceiver, CommandSendError> CommandSender::try_send(sensors::TrainerCommand command) {
  auto reply = std::make_shared<ReplyState>(executor_);
  std::shared_ptr<support::Wakeup> wakeup;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return std::unexpected(CommandSendError::closed);
    if (!state_->accepting) {
      // The temporary sender stores the answer and then closes the reply as it is destroyed, so
      // the caller's wait finds the answer at once.
      ReplySender(reply).send(trainer_disconnected());
      return ReplyReceiver(reply);
    }
    // The queue holds one command: a second one sent before the task takes the first is refused,
    // not queued behind it.
    if (state_->item) return std::unexpected(CommandSendError::full);
    state_->item.emplace(QueuedCommand{command, ReplySender(reply)});
    wakeup = state_->wakeup;
  }
  if (wakeup) wakeup->notify();
  return ReplyReceiver(reply);
}

CommandReceiver::~CommandReceiver() {
  if (!state_) return;
  // Declared before the lock so that it is destroyed after the lock is released: destroying the
  // item closes its reply, which takes another lock and wakes the waiter.
  std::optional<QueuedCommand> dropped;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  dropped = std::move(state_->item);  // its reply closes unanswered
  state_->item.reset();
}

void CommandReceiver::attach(std::shared_ptr<support::Wakeup> wakeup) {
  std::lock_guard lock(state_->mutex);
  state_->wakeup = std::move(wakeup);
}

std::optional<QueuedCommand> CommandReceiver::try_pop() const {
  std::lock_guard lock(state_->mutex);
  std::optional<QueuedCommand> item = std::move(state_->item);
  // Moving from an optional leaves it engaged. Without the reset the queue would stay full and the
  // next pop would return a hollow command with no reply state.
  state_->item.reset();
  return item;
}

void CommandReceiver::set_accepting(bool accepting) const {
  std::lock_guard lock(state_->mutex);
  state_->accepting = accepting;
}

// True only when nothing is left to take, so a last command is still carried out after its sender
// has gone.
bool CommandReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->sender_gone && !state_->item;
}

// Each pair shares one state object, so either end can outlive the other. The executor goes to the
// command sender, which creates each reply's state on it.
NewSlotChannels make_slot_channels(const boost::asio::any_io_executor& executor) {
  auto stop = std::make_shared<StopState>();
  auto queue = std::make_shared<CommandQueueState>();
  return NewSlotChannels{
      .stop_sender = StopSender(stop),
      .stop_receiver = StopReceiver(stop),
      .command_sender = CommandSender(queue, executor),
      .command_receiver = CommandReceiver(queue),
      .can_control = std::make_shared<std::atomic<bool>>(false),
  };
}

// ---- the task ------------------------------------------------------------------

namespace {

struct AttemptOutcome {
  std::shared_ptr<NotificationStream> stream;
  // Empty for every slot but the trainer, and for a trainer whose control characteristic offers no
  // usable write mode; commands are then refused.
  std::optional<Characteristic> control;
  WriteMode write_mode = WriteMode::with_response;
  // The trainer was held when this link became ready and has not confirmed a
  // release since: nothing else may be written before one.
  bool release_owed = false;
  // A failed write found the link down: the event loop is left.
  bool lost = false;
};

// Connect, discover and subscribe; the caller runs this under the attempt deadline.
awaitable<BleResult<AttemptOutcome>> connection_attempt(const SlotTaskInputs& in) {
  Peripheral& peripheral = *in.peripheral;
  auto connected = co_await peripheral.connect();
  if (!connected) co_return std::unexpected(connected.error());
  auto discovered = co_await peripheral.discover_services();
  if (!discovered) {
    co_return std::unexpected(discovered.error());
  }
  auto characteristics = peripheral.characteristics();
  if (!characteristics) co_return std::unexpected(characteristics.error());
  TORVI_LOG(debug, slot_log_target, "Discovered Bluetooth characteristics",
            {"slot", sensors::slot_log_name(in.slot)}, {"characteristics", characteristics->size()});

  const SlotCharacteristics& row = slot_characteristics(in.slot);
  std::optional<Characteristic> primary = find_slot_characteristic(*characteristics, row.primary);
  // The primary characteristic is required and its absence fails the attempt. The extras below are
  // optional and are skipped when missing.
  if (!primary) co_return std::unexpected(std::string(error_missing_characteristic));

  // The stream comes before any subscription so no notification is missed.
  auto stream = peripheral.notifications();
  if (!stream) co_return std::unexpected(stream.error());
  auto subscribed = co_await peripheral.subscribe(*primary);
  if (!subscribed) {
    co_return std::unexpected(subscribed.error());
  }

  for (const GattPair& extra : row.extras) {
    std::optional<Characteristic> found = find_slot_characteristic(*characteristics, extra);
    if (!found) continue;
    if (extra.characteristic == "2a19" && found->properties.read) {
      // Two layers can be empty: the outer one when the deadline passed, the inner one when the
      // read failed. Neither ends the attempt; there is just no packet.
      auto value = co_await with_deadline(peripheral.read(*found), operation_deadline);
      if (value && *value)
        emit_ble_packet_event(in.sink, in.slot, extra, **value, sensors::PacketOrigin::read);
    }
    if (found->properties.notify || found->properties.indicate) {
      co_await with_deadline(peripheral.subscribe(*found), operation_deadline);  // failure ignored
    }
  }

  AttemptOutcome outcome{.stream = std::move(*stream)};
  if (in.slot == sensors::Slot::trainer) {
    if (auto control = find_slot_characteristic(*characteristics, trainer_control_pair)) {
      if (auto mode = control_write_mode(control->properties)) {
        outcome.control = std::move(control);
        outcome.write_mode = *mode;
      }
    }
  }
  co_return outcome;
}

awaitable<void> wait_for_stop(const StopReceiver& stop, std::shared_ptr<support::Wakeup> wakeup) {
  while (!stop.changed_or_closed()) co_await wakeup->wait();
}

enum class WaitEnd : std::uint8_t { period_over, stop };

// Waits for the stop channel to change or close, or for the period to pass.
// (An enum, not a bool: g++ 12 miscompiles awaitable<bool> results.)
awaitable<WaitEnd> wait_for_stop_or(const StopReceiver& stop, std::shared_ptr<support::Wakeup> wakeup,
                                    BleClock::duration period) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator below cancels whichever wait is still running once the other one completes.
  auto stop_wait = wait_for_stop(stop, std::move(wakeup));
  auto sleep = ble_sleep(period);
  auto raced = co_await (std::move(stop_wait) || std::move(sleep));
  // The stop is checked again because it can arrive just as the period ends; the stop then takes
  // precedence over another attempt.
  co_return (raced.index() == 0 || stop.changed_or_closed()) ? WaitEnd::stop : WaitEnd::period_over;
}

awaitable<void> disconnect_quietly(Peripheral& peripheral) {
  // The result is dropped: the caller goes on whether the disconnect succeeded, failed or ran out
  // of time.
  co_await with_deadline(peripheral.disconnect(), operation_deadline);
}

// The liveness check: the device answers, in time, that it is connected.
enum class LinkCheck : std::uint8_t { up, down };
awaitable<LinkCheck> check_link(Peripheral& peripheral) {
  auto alive = co_await with_deadline(peripheral.is_connected(), operation_deadline);
  // No answer in time, an error and a plain "not connected" all count as down.
  if (!alive || !*alive || !**alive) co_return LinkCheck::down;
  co_return LinkCheck::up;
}

bool is_release(const sensors::TrainerCommand& command) {
  return std::holds_alternative<sensors::ReleaseResistance>(command);
}

// Writes one command to the control characteristic under the 2-s deadline
// and keeps the trainer's hold up to date. A target or grade is refused,
// unwritten, while the hold's marker is not on the disk. A failed write is
// the link's loss when the device then says it is not connected: a link that
// goes under a write fails it with whatever the stack says.
awaitable<CommandReply> write_command(const SlotTaskInputs& in, AttemptOutcome& link,
                                      const sensors::TrainerCommand& command) {
  // The hold is asked before anything is sent, so a refused command leaves the trainer untouched.
  // Inputs without a hold skip this step.
  if (in.hold && !in.hold->before_write(command))
    co_return command_refused(std::string(error_hold_marker_not_on_disk));
  sensors::FecFrame frame = sensors::encode_fec_command(command);
  auto written = co_await with_deadline(
      in.peripheral->write(*link.control, std::vector<std::uint8_t>(frame.begin(), frame.end()),
                           link.write_mode),
      operation_deadline);
  if (!written || !*written) {
    // An empty outer value means the deadline passed and carries no text of its own, so a fixed
    // one is used.
    std::string error = written ? written->error() : std::string(error_write_deadline);
    if (co_await check_link(*in.peripheral) == LinkCheck::up) co_return command_refused(std::move(error));
    // The event loop reads this flag at its next pass and leaves; the command's sender is still
    // answered first.
    link.lost = true;
    co_return std::unexpected(CommandFailure{.link_lost = true, .text = std::move(error)});
  }
  // Only a release that was written settles the debt. After a failed one both the flag and the
  // hold stay, so the release is tried again before the next command.
  if (is_release(command)) {
    link.release_owed = false;
    if (in.hold) in.hold->released();
  }
  co_return CommandReply{};
}

awaitable<CommandReply> write_owed_release(const SlotTaskInputs& in, AttemptOutcome& link) {
  CommandReply paid = co_await write_command(in, link, sensors::ReleaseResistance{});
  if (paid) {
    TORVI_LOG(info, slot_log_target, "Owed trainer release written",
              {"slot", sensors::slot_log_name(in.slot)});
  } else {
    TORVI_LOG(warn, slot_log_target, "Owed trainer release failed", {"slot", sensors::slot_log_name(in.slot)},
              {"error", paid.error().text});
  }
  co_return paid;
}

// Takes the command by value, so its reply lives as long as this coroutine, and every path below
// answers it.
awaitable<void> execute_command(const SlotTaskInputs& in, AttemptOutcome& link, QueuedCommand item) {
  if (!link.control) {
    item.reply.send(command_refused(std::string(error_no_control)));
    co_return;
  }
  // A release command needs no other release before it: writing it pays the debt. For any other
  // command the owed release goes first, and if that fails, the sender receives its error and the
  // command is not written.
  if (link.release_owed && !is_release(item.command)) {
    CommandReply paid = co_await write_owed_release(in, link);
    if (!paid) {
      item.reply.send(std::move(paid));
      co_return;
    }
  }
  item.reply.send(co_await write_command(in, link, item.command));
}

// The ready state: returns when the loop is left for any reason.
awaitable<void> event_loop(const SlotTaskInputs& in, const std::shared_ptr<support::Wakeup>& wakeup,
                           AttemptOutcome& link) {
  // From here a notification wakes the same wait as a stop or a command.
  link.stream->attach(wakeup);
  NotificationFilter filter(in.slot);
  BleTimer timer(co_await boost::asio::this_coro::executor);
  BleClock::time_point next_check = BleClock::now() + liveness_period;
  std::array<int, 4> order{0, 1, 2, 3};

  while (true) {
    if (link.lost) co_return;
    // No source is preferred: look at them in a fresh random order each pass.
    for (std::size_t i = order.size() - 1; i > 0; --i) {
      // A Fisher-Yates shuffle: i runs 3, 2, 1, and each place swaps with one from 0 to i, so
      // every order can occur.
      std::swap(order[i], order[random_u64() % (i + 1)]);
    }
    bool worked = false;
    for (int source : order) {
      switch (source) {
        case 0:
          if (in.stop.changed_or_closed()) co_return;
          break;
        case 1:
          if (BleClock::now() >= next_check) {
            if (co_await check_link(*in.peripheral) == LinkCheck::down) co_return;
            // Counted from the end of the check, so a slow answer does not make the next check due
            // at once.
            next_check = BleClock::now() + liveness_period;
            worked = true;
          }
          break;
        case 2:
          if (auto item = in.commands.try_pop()) {
            co_await execute_command(in, link, std::move(*item));
            // Only looked at when nothing was popped: a queue whose sender has gone is first
            // emptied.
            worked = true;
          } else if (in.commands.closed()) {
            co_return;
          }
          break;
        case 3:
          if (auto note = link.stream->try_pop()) {
            // The filter may reject a notification. It still counts as work, since more may be
            // queued behind it.
            if (auto pair =
                    filter.accept(note->service, note->characteristic, note->value, BleClock::now())) {
              emit_ble_packet_event(in.sink, in.slot, *pair, note->value, sensors::PacketOrigin::notify);
            }
            worked = true;
          } else if (link.stream->ended()) {
            co_return;
          }
          break;
      }
      // One piece of work per pass, then a new order. With notifications always queued and nothing
      // else due, the stop is still looked at before them in about half of the passes, so a busy
      // device cannot shut it out.
      if (worked) break;
    }
    if (worked) continue;

    // Reached only when all four sources were idle. The wait also ends at next_check, so a silent
    // link is still tested.
    co_await wait_for_wakeup(*wakeup, timer, next_check);
  }
}

void emit_status(const SlotTaskInputs& in, const SlotStep& step, bool can_control = false) {
  // A step without a status changes nothing the listener needs to hear, so no event goes out.
  if (step.status)
    emit_ble_status_event(in.sink, in.slot, in.device_name, *step.status, step.detail, can_control);
}

}  // namespace

// Takes the inputs by value, so they live in the coroutine for the whole task. Each pass handles
// the machine's current phase and must move it on, or the same phase would run again.
awaitable<void> run_ble_slot_connection(SlotTaskInputs in) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  auto wakeup = std::make_shared<support::Wakeup>(executor);
  in.stop.attach(wakeup);
  in.commands.attach(wakeup);
  const std::string_view slot_field = sensors::slot_log_name(in.slot);
  SlotMachine machine;

  while (true) {
    switch (machine.phase()) {
      case SlotPhase::attempting: {
        auto attempt = with_deadline(connection_attempt(in), attempt_deadline);
        auto stop_wait = wait_for_stop(in.stop, wakeup);
        auto raced = co_await (std::move(attempt) || std::move(stop_wait));
        if (raced.index() == 1) {
          // The stop won and the attempt was cancelled, perhaps half connected; the stopping phase
          // does the disconnect.
          machine.stop_seen();
          break;
        }
        std::optional<BleResult<AttemptOutcome>> result = std::get<0>(std::move(raced));
        // An empty result means the attempt deadline passed; otherwise the attempt's own error is
        // reported.
        if (!result || !*result) {
          std::string error = result ? result->error() : std::string(error_connect_timeout);
          // Only a first connection's failure is a warning: a device out of range would repeat it
          // at each retry.
          if (machine.reconnecting()) {
            TORVI_LOG(debug, slot_log_target, "Bluetooth reconnection attempt failed", {"slot", slot_field},
                      {"error", error});
          } else {
            TORVI_LOG(warn, slot_log_target, "Bluetooth connection failed", {"slot", slot_field},
                      {"error", error});
          }
          SlotStep step = machine.attempt_failed(error);
          // Sent before the disconnect, which may take up to its deadline, so that the failure
          // shows at once. The disconnect then clears a partly made link before the next attempt.
          emit_status(in, step);
          co_await disconnect_quietly(*in.peripheral);
          break;
        }
        AttemptOutcome link = std::move(**result);
        const bool can_control = link.control.has_value();
        TORVI_LOG(info, slot_log_target, "Bluetooth device ready", {"slot", slot_field},
                  {"can_control", can_control}, {"reconnected", machine.reconnecting()});
        SlotStep ready = machine.attempt_succeeded();
        // The file is written with a flush to the disk: never on this thread,
        // which every device's packets wait for.
        if (in.remembered) {
          // The slot and id are copied into the job, so it does not depend on this task's inputs.
          // It is posted after every successful attempt, reconnections included.
          boost::asio::post(in.disk, [remembered = in.remembered, slot = in.slot, id = in.device_id] {
            remember_and_save(*remembered, slot, id);
          });
        }
        // Before the trainer can be commanded: a release it may still owe.
        link.release_owed = can_control && in.hold && in.hold->held();
        // A failure here does not keep the slot from becoming ready: the debt stays for the next
        // command, and a link found down makes the event loop return at once.
        if (link.release_owed) co_await write_owed_release(in, link);
        // Stored before the status goes out, so a listener that reads the flag on that event finds
        // it up to date.
        in.can_control->store(can_control);
        emit_status(in, ready, can_control);

        in.commands.set_accepting(true);
        co_await event_loop(in, wakeup, link);
        // Refusing comes before draining. In the other order a command could slip in after the
        // last pop and wait unanswered, or run on a later link.
        in.commands.set_accepting(false);
        while (auto item = in.commands.try_pop()) item->reply.send(trainer_disconnected());

        link.stream.reset();
        in.can_control->store(false);
        // Passes true only for an explicit stop. A stop channel that was merely closed gives false
        // here and is noticed by the wait in the waiting phase.
        SlotStep left = machine.loop_left(in.stop.holds_true());
        if (left.next == SlotPhase::waiting) {
          TORVI_LOG(warn, slot_log_target, "Bluetooth connection lost", {"slot", slot_field},
                    {"retry_ms", std::uint32_t{3000}});
          emit_status(in, left);
          // Done only on the way to a retry; the stopping phase has its own disconnect.
          co_await disconnect_quietly(*in.peripheral);
        }
        break;
      }
      case SlotPhase::waiting: {
        WaitEnd end = WaitEnd::stop;
        // A stop already requested skips the wait altogether, and one that comes during it cuts it
        // short.
        if (!in.stop.holds_true()) end = co_await wait_for_stop_or(in.stop, wakeup, reconnect_delay);
        if (end == WaitEnd::stop) {
          machine.stop_seen();
        } else {
          machine.wait_over();
        }
        break;
      }
      case SlotPhase::stopping: {
        in.can_control->store(false);
        co_await disconnect_quietly(*in.peripheral);
        // Reported after the disconnect has finished or run out of time, so the final status does
        // not precede the attempt to free the device.
        emit_status(in, machine.stopped());
        TORVI_LOG(info, slot_log_target, "Bluetooth device disconnected", {"slot", slot_field});
        break;
      }
      case SlotPhase::ready:  // handled inside the attempting case
      case SlotPhase::ended:
        co_return;
    }
  }
}

// The inputs move into the coroutine, so the caller need not keep them; it keeps the channels'
// sending ends to steer the task.
support::TaskHandle spawn_slot_connection(const boost::asio::any_io_executor& executor,
                                          SlotTaskInputs inputs) {
  return support::TaskHandle::spawn(executor, run_ble_slot_connection(std::move(inputs)),
                                    "bluetooth connection");
}

}  // namespace torvi::native_ble
