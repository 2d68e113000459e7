/*
 * Runs whole slot connections against simulated devices, from the first attempt through ready,
 * loss, reconnection and disconnect, and then checks the state machine behind them by itself. A
 * test adds a device, starts the connection, moves the manual clock, and compares the status and
 * packet events with what the device saw. Trainer commands pass through a queue on the connection,
 * and each is answered through its own reply. A target is refused until the trainer's hold marker
 * is on disk, so tests that expect one to be written put the marker there first.
 */
#include "app/native_ble/slot_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "app/native_ble/slot_logic.hpp"
#include "app/support/files.hpp"
#include "tests/native_ble/sim_rig.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_call.hpp"

namespace torvi::native_ble {
namespace {

using namespace std::chrono_literals;
using testing::full_uuid;
using testing::SimRig;

const std::string trainer_service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
// The simulated trainer sends its FE-C frames on this characteristic; the id differs from the
// service's in a single digit.
const std::string trainer_data = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e";

// The service list may stay empty: a connection is judged by the characteristics the device has,
// not by what it advertises.
PeripheralProperties named(std::string name, std::vector<std::string> services = {}) {
  return PeripheralProperties{
      .advertisement_name = std::move(name), .rssi = -60, .services = std::move(services)};
}

// A valid FE-C message of the given page; the checksum makes the XOR of all 13 bytes zero.
std::vector<std::uint8_t> fec_page(std::uint8_t page) {
  // The page number lands at index 4, where the thinning test reads it back. The other bytes are
  // the same for each page; page 0x19 gets the checksum 0x5D and page 0x10 gets 0x54.
  std::vector<std::uint8_t> m{0xA4, 0x09, 0x4F, 0x05, page, 0x01, 0x5A, 0x00, 0x10, 0xC8, 0x00, 0x20};
  std::uint8_t sum = 0;
  for (auto b : m) sum ^= b;
  m.push_back(sum);
  return m;
}

// Success here means only that the task was started; whether the device connects shows later in
// the status events, so callers move the clock next. A failed ASSERT leaves this helper but not
// the test that called it.
void connect(SimRig& rig, sensors::Slot slot, const std::string& id) {
  auto started = rig.run(connect_ble_slot(rig.bridge, slot, id));
  ASSERT_TRUE(started) << started.error();
}

TEST(SlotConnection, HeartStrapWithoutBatteryBecomesReadyAndForwardsMeasurements) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);

  EXPECT_EQ(rig.statuses(),
            (std::vector<std::string>{"connecting:正在连接蓝牙设备", "ready:系统蓝牙已连接"}));
  EXPECT_EQ(rig.status_events().back().can_control, false);
  EXPECT_EQ(rig.status_events().back().device_name, "HRM");
  // This strap has no battery characteristic, so there is no first read to forward and the
  // connection still becomes ready.
  EXPECT_TRUE(rig.packets().empty());
  // The device is remembered once it is ready. The rig's disk work runs on its own loop by
  // default, so the file is there after the run above.
  EXPECT_EQ(read_file(rig.dir.path() / "bluetooth-devices.json").value_or(""), R"({"heart":"strap-1"})");

  strap->notify(full_uuid("180d"), full_uuid("2a37"), {0x00, 0x48});
  strap->notify(full_uuid("180d"), full_uuid("2a38"), {0x01});  // not in the table
  rig.run_for(50ms);
  ASSERT_EQ(rig.packets().size(), 1u);
  // The device notifies with full ids, and the packet carries the short ones.
  EXPECT_EQ(rig.packets()[0].characteristic, "2a37");
  EXPECT_EQ(rig.packets()[0].bytes, (std::vector<std::uint8_t>{0x00, 0x48}));
  EXPECT_EQ(rig.packets()[0].origin, sensors::PacketOrigin::notify);
}

TEST(SlotConnection, BatteryLevelIsReadOnceBeforeReady) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(true));
  strap->read_values[full_uuid("2a19")] = {95};
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);

  // The order matters: connecting, then the battery packet, then ready. Whoever sees ready already
  // has the battery level.
  ASSERT_EQ(rig.events.size(), 3u);
  const auto* battery = std::get_if<sensors::BlePacket>(&rig.events[1]);
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(battery->service, "180f");
  // 95 percent is 0x5F; the byte is forwarded as it was read.
  EXPECT_EQ(battery->bytes, std::vector<std::uint8_t>{0x5F});
  EXPECT_EQ(battery->origin, sensors::PacketOrigin::read);
  EXPECT_EQ(std::get<sensors::SlotStatus>(rig.events[2]).state, sensors::SlotState::ready);
  // Readable but not notifying: never subscribed.
  EXPECT_EQ(strap->subscriptions(), std::vector<std::string>{full_uuid("2a37")});
}

// Extra characteristics beyond the primary one are subscribed when the device has them. One that
// only indicates (2a64) counts as well, and the battery level, which can do both, is read once and
// subscribed.
TEST(SlotConnection, PowerMeterExtrasAreSubscribedAndForwardedWithTheirTableTexts) {
  SimRig rig;
  auto meter = rig.add_device("quarq", named("Quarq"),
                              {{full_uuid("1818"), full_uuid("2a63"), {.notify = true}},
                               {full_uuid("1816"), full_uuid("2a5b"), {.notify = true}},
                               {full_uuid("1818"), full_uuid("2a64"), {.indicate = true}},
                               {full_uuid("180f"), full_uuid("2a19"), {.read = true, .notify = true}}});
  meter->read_values[full_uuid("2a19")] = {80};
  connect(rig, sensors::Slot::power, "quarq");
  rig.run_for(100ms);
  EXPECT_EQ(meter->subscriptions(), (std::vector<std::string>{full_uuid("2a63"), full_uuid("2a5b"),
                                                              full_uuid("2a64"), full_uuid("2a19")}));
  meter->notify(full_uuid("1816"), full_uuid("2a5b"), {0x02});
  meter->notify(full_uuid("1818"), full_uuid("2a64"), {0x01});
  // Same service and characteristic as the primary one, but in upper case: it must still match and
  // come out in the short lower-case form.
  meter->notify("00001818-0000-1000-8000-00805F9B34FB", "00002A63-0000-1000-8000-00805F9B34FB", {0x00});
  rig.run_for(50ms);
  auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 4u);  // the battery read, then the three notifications
  EXPECT_EQ(packets[0].origin, sensors::PacketOrigin::read);
  EXPECT_EQ(packets[1].service, "1816");
  EXPECT_EQ(packets[1].characteristic, "2a5b");
  EXPECT_EQ(packets[2].service, "1818");
  EXPECT_EQ(packets[2].characteristic, "2a64");
  EXPECT_EQ(packets[3].characteristic, "2a63");
}

TEST(SlotConnection, MissingPrimaryCharacteristicFailsAndTheSlotCanBeReused) {
  SimRig rig;
  // Only a battery level, which is no heart measurement, so the attempt fails although the device
  // itself answers.
  rig.add_device("odd", named("Odd"), {{full_uuid("180f"), full_uuid("2a19"), {.read = true}}});
  rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::heart, "odd");
  rig.run_for(100ms);
  EXPECT_EQ(rig.statuses().back(), "failed:设备没有该类型的蓝牙测量特征");
  // A failed connection leaves its entry in the map with a finished task; the next connect must
  // recognise that and not report the slot as taken.
  EXPECT_TRUE(rig.bridge->connections.at(sensors::Slot::heart).task.finished());

  connect(rig, sensors::Slot::heart, "strap-1");  // replaces the ended entry
  rig.run_for(100ms);
  EXPECT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
  EXPECT_EQ(rig.bridge->connections.at(sensors::Slot::heart).id, "strap-1");
}

TEST(SlotConnection, DisconnectOfAnEndedTaskEmitsIdleWithoutName) {
  SimRig rig;
  rig.add_device("odd", named("Odd"), {});
  connect(rig, sensors::Slot::heart, "odd");
  rig.run_for(100ms);
  // The task has already ended, so the disconnect itself has to emit the idle status and remove
  // the entry. The device name is not known to it any more.
  rig.run(disconnect_ble_slot(rig.bridge, sensors::Slot::heart));
  EXPECT_EQ(rig.statuses().back(), "idle:已断开");
  EXPECT_EQ(rig.status_events().back().device_name, "");
  EXPECT_TRUE(rig.bridge->connections.empty());

  // With no entry left, another disconnect emits no event, not even a second idle.
  const std::size_t before = rig.events.size();
  rig.run(disconnect_ble_slot(rig.bridge, sensors::Slot::heart));  // nothing to do
  EXPECT_EQ(rig.events.size(), before);
}

TEST(SlotConnection, SilentFirstAttemptFailsAfterTwelveSeconds) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  strap->answering = false;
  connect(rig, sensors::Slot::heart, "strap-1");
  // 11.9 s is just short of the 12-second deadline, so only the connecting status exists; the next
  // 200 ms go past it.
  rig.run_for(11900ms);
  EXPECT_EQ(rig.statuses().size(), 1u);
  rig.run_for(200ms);
  EXPECT_EQ(rig.statuses().back(), "failed:设备连接超时");
  // Much longer than the three-second wait between retries, so a retry would show in the call
  // count.
  rig.run_for(10s);
  EXPECT_EQ(strap->connect_calls(), 1);  // a first attempt is never retried
  EXPECT_TRUE(rig.bridge->connections.at(sensors::Slot::heart).task.finished());
}

TEST(SlotConnection, LostLinkIsRetriedEveryThreeSecondsUntilTheDeviceAnswers) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);
  strap->answering = false;
  strap->drop();
  rig.run_for(100ms);
  EXPECT_EQ(rig.statuses().back(), "searching:连接中断，正在重连");
  // The loss is reported at once, but the device is left alone until the wait is over, so the
  // count still stands at the first connection.
  EXPECT_EQ(strap->connect_calls(), 1);

  rig.run_for(3s);  // the retry starts 3 s after the loss and hangs
  EXPECT_EQ(strap->connect_calls(), 2);
  // Counted from the loss, the second attempt starts at 3 s and times out at 15 s; the clock now
  // stands at 15.1 s. The slot keeps searching, where a first attempt would have failed for good.
  rig.run_for(12s);
  EXPECT_EQ(rig.statuses().back(), "searching:设备连接超时");
  rig.run_for(3s);
  EXPECT_EQ(strap->connect_calls(), 3);

  strap->answering = true;  // the hanging attempt times out, the next one succeeds
  // The third attempt began at 18 s while the device was silent, so it runs out at 30 s. The
  // fourth starts at 33 s and succeeds, inside the 34.1 s reached here.
  rig.run_for(16s);
  EXPECT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
  EXPECT_FALSE(rig.bridge->connections.at(sensors::Slot::heart).task.finished());
}

TEST(SlotConnection, LivenessCheckWithoutAnswerCountsAsLoss) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);
  strap->answering = false;  // still "connected", but the check never returns
  // The clock reaches 3.9 s, just before the check's deadline at 4 s, so the link still counts as
  // ready. The 400 ms that follow go past the deadline.
  rig.run_for(3800ms);       // first check at 2 s, its deadline 2 s later
  EXPECT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
  rig.run_for(400ms);
  EXPECT_EQ(rig.statuses().back(), "searching:连接中断，正在重连");
}

// Power pages arrive every 250 ms. The one at 0 ms passes, the one at 250 ms is too early, the one
// at 500 ms passes again, and so on: four of eight. Only page 0x19 is thinned; each 0x10 page gets
// through.
TEST(SlotConnection, TrainerPowerPagesAreThinnedToOnePer400Milliseconds) {
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  ASSERT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
  // The control characteristic can be written, which makes this slot controllable, unlike the
  // heart strap.
  EXPECT_EQ(rig.status_events().back().can_control, true);

  std::vector<BleClock::time_point> forwarded_power;
  int general_pages = 0;
  for (int i = 0; i < 8; ++i) {
    trainer->notify(trainer_service, trainer_data, fec_page(0x19));
    trainer->notify(trainer_service, trainer_data, fec_page(0x10));
    trainer->notify(full_uuid("1826"), full_uuid("2ad2"), {0x00, 0x00});  // Indoor Bike Data: never forwarded
    trainer->notify(trainer_service, trainer_data, {0xA4, 0x01});         // bad frame: dropped
    // Remembers where this round begins, so that earlier packets are not counted again.
    const std::size_t before = rig.packets().size();
    // Handles the notifications without moving the clock, so the time noted below is the time they
    // were sent.
    rig.settle();
    for (std::size_t k = before; k < rig.packets().size(); ++k) {
      const std::vector<std::uint8_t> frame = rig.packets()[k].bytes;
      // Guards the index below; a shorter frame would be read past its end.
      ASSERT_GT(frame.size(), 4u);
      if (frame[4] == 0x19) forwarded_power.push_back(BleClock::now());  // the page number
      if (frame[4] == 0x10) ++general_pages;
      EXPECT_EQ(rig.packets()[k].service, trainer_service);
    }
    rig.run_for(250ms);
  }
  EXPECT_EQ(general_pages, 8);
  ASSERT_EQ(forwarded_power.size(), 4u);  // every second message passes
  for (std::size_t k = 1; k < forwarded_power.size(); ++k) {
    EXPECT_GE(forwarded_power[k] - forwarded_power[k - 1], 400ms);
  }
}

// An expected error takes precedence over an expected mode: slow_write names both, and then the
// mode is not compared.
struct CommandCase {
  const char* name;
  CharacteristicProperties control;
  BleClock::duration write_latency;
  std::optional<WriteMode> expected_mode;  // none: nothing written
  std::optional<std::string> expected_error;
};

class TrainerCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TrainerCommands, ReachTheControlCharacteristicByteForByte) {
  const CommandCase& c = GetParam();
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics(c.control));
  trainer->write_latency = c.write_latency;
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  // Without the marker on disk each target would be refused before the write mode or the latency
  // came into play.
  rig.put_hold_marker_on_disk();

  auto reply =
      rig.bridge->connections.at(sensors::Slot::trainer).commands.try_send(sensors::TargetPower{250});
  ASSERT_TRUE(reply.has_value());
  // Two layers: the outer optional is empty when the reply was dropped unanswered, the inner value
  // tells whether the command succeeded.
  std::optional<CommandReply> answer = rig.run(reply->wait());
  ASSERT_TRUE(answer.has_value());
  if (c.expected_error) {
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), (CommandFailure{.text = *c.expected_error}));  // refused, the link up
  } else {
    EXPECT_TRUE(answer->has_value());
  }
  if (c.expected_mode && !c.expected_error) {
    ASSERT_EQ(trainer->writes().size(), 1u);
    auto frame = sensors::encode_fec_command(sensors::TargetPower{250});
    EXPECT_EQ(trainer->writes()[0].value, std::vector<std::uint8_t>(frame.begin(), frame.end()));
    EXPECT_EQ(trainer->writes()[0].mode, *c.expected_mode);
  } else {
    // Also holds for slow_write: a write cut off by its deadline does not show up among the
    // trainer's writes.
    EXPECT_TRUE(trainer->writes().empty());
  }
}

// When a characteristic allows both ways of writing, the one with a response is used. The slow
// write needs 5 s against a deadline of 2 s, so the deadline's text is the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrainerCommands,
    ::testing::Values(
        CommandCase{"with_response",
                    {.write_without_response = true, .write = true},
                    0ms,
                    WriteMode::with_response,
                    std::nullopt},
        CommandCase{"without_response",
                    {.write_without_response = true},
                    0ms,
                    WriteMode::without_response,
                    std::nullopt},
        CommandCase{"not_writable", {.notify = true}, 0ms, std::nullopt, "设备不支持骑行台控制"},
        CommandCase{"slow_write", {.write = true}, 5s, WriteMode::with_response, "deadline has elapsed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program stalls for 12 s just after it wrote a command (a suspended
// laptop, a starved machine): the trainer's answer, there when the program
// runs again, counts, although the 2-s deadline has long passed on the clock;
// the deadline counts the program's running time.
TEST(SlotConnection, AWriteAnsweredWhileTheProgramStalledIsNoMissedDeadline) {
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  trainer->write_latency = 3s;  // past the deadline by the clock, answered during the stall
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  rig.put_hold_marker_on_disk();
  auto reply =
      rig.bridge->connections.at(sensors::Slot::trainer).commands.try_send(sensors::TargetPower{250});
  ASSERT_TRUE(reply.has_value());
  // Lets the connection take the command and start the write while the clock stands still; the
  // stall has to begin after that.
  rig.settle();
  // One jump with no handler run in between. Both the answer due at 3 s and the deadline at 2 s
  // are overdue when the loop runs again, and the answer has to win.
  BleClock::advance(12s);  // the program does not run
  std::optional<CommandReply> answer = rig.run(reply->wait());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value()) << answer->error().text;
  EXPECT_EQ(trainer->writes().size(), 1u);
  // Long enough for a liveness check, which comes every two seconds, so a link wrongly taken for
  // lost would show.
  rig.run_for(3s);  // nor is the link given up
  EXPECT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
}

TEST(SlotConnection, CommandWaitingAtALossIsAnsweredDisconnected) {
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  trainer->answering = false;
  rig.run_for(2s);  // the liveness check now hangs and keeps the loop busy
  auto& commands = rig.bridge->connections.at(sensors::Slot::trainer).commands;
  auto reply = commands.try_send(sensors::ReleaseResistance{});
  ASSERT_TRUE(reply.has_value());
  // The queue has room for one command. The first still waits behind the hanging check, so a
  // second is turned away at once instead of piling up.
  EXPECT_EQ(commands.try_send(sensors::ReleaseResistance{}).error(), CommandSendError::full);
  // The check began at 2 s and gives up at 4 s. The clock stands at 2.1 s, so the answer comes
  // within the three seconds allowed.
  std::optional<CommandReply> answer = rig.run(reply->wait(), 3s);
  ASSERT_TRUE(answer && !answer->has_value());
  // link_lost tells the sender that the connection went away, as opposed to a trainer that refused
  // the command.
  EXPECT_EQ(answer->error(), (CommandFailure{.link_lost = true, .text = "骑行台连接已断开"}));
  EXPECT_EQ(rig.statuses().back(), "searching:连接中断，正在重连");
  EXPECT_FALSE(rig.bridge->connections.at(sensors::Slot::trainer).can_control->load());
  EXPECT_TRUE(trainer->writes().empty());
}

// A link that goes under a write fails it with whatever the stack says, before
// the stack tells of the loss: the check that follows makes it the link's
// loss, and the connection goes to reconnect at once. A write the trainer
// refuses on a live link stays a refusal.
TEST(SlotConnection, AWriteThatFailsOnAGoneLinkIsTheLinksLoss) {
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  rig.put_hold_marker_on_disk();
  auto& commands = rig.bridge->connections.at(sensors::Slot::trainer).commands;

  // Makes the simulated trainer refuse exactly the next write; later ones go through to the link.
  trainer->refused_writes = 1;
  auto refused = commands.try_send(sensors::TargetPower{200});
  ASSERT_TRUE(refused.has_value());
  std::optional<CommandReply> answer = rig.run(refused->wait());
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error(), (CommandFailure{.text = "Write refused"}));

  // The link is gone but no disconnect event is sent, so the failed write is the first sign of it.
  trainer->drop_unannounced();
  auto lost = commands.try_send(sensors::TargetPower{200});
  ASSERT_TRUE(lost.has_value());
  answer = rig.run(lost->wait());
  ASSERT_TRUE(answer && !answer->has_value());
  // The stack's own text is kept, and link_lost is what marks the failure as a loss. The refusal
  // above has the flag unset.
  EXPECT_EQ(answer->error(), (CommandFailure{.link_lost = true, .text = "Device not connected"}));
  // Only handles what is ready, without moving the clock: the slot goes to searching right after
  // the failed write and does not wait for the next liveness check.
  rig.settle();
  EXPECT_EQ(rig.statuses().back(), "searching:连接中断，正在重连");
  EXPECT_FALSE(rig.bridge->connections.at(sensors::Slot::trainer).can_control->load());
}

TEST(SlotConnection, CommandDuringReconnectionIsAnsweredAtOnceAndNeverWrittenLate) {
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  trainer->drop();
  // Half a second into the three-second wait, so there is no link and no attempt running.
  rig.run_for(500ms);  // waiting to reconnect
  auto reply =
      rig.bridge->connections.at(sensors::Slot::trainer).commands.try_send(sensors::TargetPower{180});
  ASSERT_TRUE(reply.has_value());
  // A limit of 1 ms allows at most one step of the clock, 10 ms, so the reply cannot have waited
  // for the reconnection.
  std::optional<CommandReply> answer = rig.run(reply->wait(), 1ms);
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error(), (CommandFailure{.link_lost = true, .text = "骑行台连接已断开"}));
  rig.run_for(5s);  // reconnected
  EXPECT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
  // The command answered during the wait was taken out of the queue. If it had stayed, the trainer
  // would get an outdated target on the new link.
  EXPECT_TRUE(trainer->writes().empty());
}

// A trainer given a target owes a release until it confirms one. When its
// link comes back, the release goes before anything else, also when the first
// try at it is refused; the marker in the data directory follows the debt.
TEST(SlotConnection, AHeldTrainerIsReleasedFirstWhenItsLinkComesBack) {
  SimRig rig;
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  connect(rig, sensors::Slot::trainer, "kickr");
  rig.run_for(100ms);
  // Sends one command and waits for its outcome. A reply that was dropped unanswered becomes the
  // failure "dropped", so each caller compares one kind of value.
  auto send = [&rig](sensors::TrainerCommand command) {
    auto reply = rig.bridge->connections.at(sensors::Slot::trainer).commands.try_send(command);
    EXPECT_TRUE(reply.has_value());
    return rig.run(reply->wait()).value_or(std::unexpected(CommandFailure{.text = "dropped"}));
  };
  auto frame = [](sensors::TrainerCommand command) {
    auto bytes = sensors::encode_fec_command(command);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  auto written = [&trainer] {
    std::vector<std::vector<std::uint8_t>> values;
    for (const auto& w : trainer->writes()) values.push_back(w.value);
    return values;
  };
  const auto marker = rig.dir.path() / trainer_hold_marker_name;

  // A target may put the trainer under load, so it is refused, unwritten, until the marker that
  // records this is on disk.
  EXPECT_EQ(send(sensors::TargetPower{200}),
            std::unexpected(CommandFailure{.text = std::string(error_hold_marker_not_on_disk)}));
  EXPECT_TRUE(written().empty());
  rig.put_hold_marker_on_disk();
  ASSERT_TRUE(send(sensors::TargetPower{200}));
  EXPECT_TRUE(std::filesystem::exists(marker));
  rig.bridge->trainer_hold->ask_for_marker(false);  // the workout is over; the trainer is still held
  rig.settle();
  // The marker goes only when no workout asks for it and no release is owed. Here the target of
  // 200 is still unreleased.
  EXPECT_TRUE(std::filesystem::exists(marker));

  trainer->drop();
  // The refusal meets the release that is sent as soon as the link is back, before any command of
  // the user.
  trainer->refused_writes = 1;
  rig.run_for(5s);
  // A refused release does not keep the slot from becoming ready; the debt stays open and is tried
  // again later.
  EXPECT_EQ(rig.statuses().back(), "ready:系统蓝牙已连接");
  // Refused writes are not recorded, so only the first target is counted.
  EXPECT_EQ(written().size(), 1u);  // the owed release was refused
  EXPECT_TRUE(std::filesystem::exists(marker));

  // The next target waits behind the owed release.
  ASSERT_TRUE(send(sensors::TargetPower{150}));
  // Sending one target caused two writes: the outstanding release first, then the target itself.
  EXPECT_EQ(written(), (std::vector{frame(sensors::TargetPower{200}), frame(sensors::ReleaseResistance{}),
                                    frame(sensors::TargetPower{150})}));
  // The new target makes a new debt, so the marker stays although a release has just been
  // confirmed.
  EXPECT_TRUE(std::filesystem::exists(marker));

  // The confirmed release clears the debt, and no workout asks for the marker any more, so now it
  // is removed.
  ASSERT_TRUE(send(sensors::ReleaseResistance{}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  trainer->drop();
  rig.run_for(5s);
  // The four are target 200, the repeated release, target 150 and the final release. A fifth would
  // mean a release was sent with nothing owed.
  EXPECT_EQ(written().size(), 4u);  // nothing owed: nothing written on the way back
}

// A disk that holds the sync of the trainer's marker until the test lets it
// go, and counts the syncs made on the Bluetooth side's own thread: the rig
// runs it on the test's thread.
struct HeldMarkerSync {
  static inline HeldCall gate;
  // Must be set before the first device is saved, or syncs on the test's thread would not be
  // recognised and could be held.
  static inline std::thread::id bluetooth_thread;
  static inline std::atomic<int> on_bluetooth_thread{0};

  static int full_sync(int fd) {
    // Syncs on this thread are counted and not held: the test itself opens the gate, so holding
    // its thread would block it for good.
    if (std::this_thread::get_id() == bluetooth_thread) {
      ++on_bluetooth_thread;
    } else {
      // Passes straight through until the gate is armed, which lets the devices be saved before
      // the marker's turn.
      gate.hold_if_armed();
    }
    return system_file_calls().full_sync(fd);
  }
  static const FileCalls& calls() {
    // Built once and kept until the program ends, so the pointer and reference handed out stay
    // valid for work still running on the disk thread.
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.full_sync = &HeldMarkerSync::full_sync;
      return c;
    }();
    return held;
  }
};

// The trainer's marker and the remembered devices go to the disk on an
// executor of their own: while the disk holds the marker, every device is
// still heard and a target is refused at once, unwritten; once the marker
// lands, the target goes out.
TEST(SlotConnection, ADiskHoldingTheTrainerMarkerHoldsNoBluetoothWorkBack) {
  // A single thread, so one held sync stops all other disk work. Declared before the rig so that
  // it is destroyed after it, since the bridge uses its executor.
  boost::asio::thread_pool disk(1);
  SimRig rig(disk.get_executor());
  const auto marker = rig.dir.path() / trainer_hold_marker_name;
  // Swapped in before any connection starts, so the connections use the hold with the controllable
  // sync.
  rig.bridge->trainer_hold =
      std::make_shared<TrainerHold>(marker, disk.get_executor(), HeldMarkerSync::calls());
  rig.bridge->remembered->file_calls = &HeldMarkerSync::calls();
  HeldMarkerSync::bluetooth_thread = std::this_thread::get_id();
  auto trainer = rig.add_device("kickr", named("KICKR"), sim::trainer_characteristics({.write = true}));
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::trainer, "kickr");
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);
  // The saves run on a real thread, which the manual clock does not drive, so the test polls in
  // real time. Both must be done before the gate is armed, or the gate could catch a device file
  // instead of the marker.
  EXPECT_TRUE(eventually([&] {
    RememberedDevices& remembered = *rig.bridge->remembered;
    // The file mutex is taken first and the map's mutex second; taking the file mutex waits for a
    // write in progress to finish.
    const std::lock_guard writing(remembered.file_mutex);
    const std::lock_guard lock(remembered.mutex);
    return remembered.version == 2 && remembered.version_written == remembered.version;
  }));
  ASSERT_EQ(HeldMarkerSync::on_bluetooth_thread.load(), 0)
      << "the devices were synced on the Bluetooth thread";

  HeldMarkerSync::gate.arm();
  rig.bridge->trainer_hold->ask_for_marker(true);
  // From here the marker's sync is known to be held, so the refusal below is not just a matter of
  // timing.
  HeldMarkerSync::gate.wait_until_entered();
  const auto send_target = [&rig] {
    auto reply =
        rig.bridge->connections.at(sensors::Slot::trainer).commands.try_send(sensors::TargetPower{200});
    EXPECT_TRUE(reply.has_value());
    return rig.run(reply->wait()).value_or(std::unexpected(CommandFailure{.text = "dropped"}));
  };
  EXPECT_EQ(send_target(),
            std::unexpected(CommandFailure{.text = std::string(error_hold_marker_not_on_disk)}));
  // The heart strap shares the Bluetooth loop with the trainer. Its packet arriving shows that the
  // loop goes on while the disk stands still.
  strap->notify(full_uuid("180d"), full_uuid("2a37"), {0x00, 0x48});
  rig.run_for(50ms);
  EXPECT_EQ(rig.packets().size(), 1u);
  EXPECT_TRUE(trainer->writes().empty());

  HeldMarkerSync::gate.release();
  // The sync finishes on the disk thread at a time the rig does not control. Sending before the
  // marker is reported on disk would be refused again.
  ASSERT_TRUE(eventually([&] { return rig.bridge->trainer_hold->marker_on_disk(); }));
  EXPECT_TRUE(send_target());
  const auto target = sensors::encode_fec_command(sensors::TargetPower{200});
  ASSERT_EQ(trainer->writes().size(), 1u);
  EXPECT_EQ(trainer->writes()[0].value, std::vector<std::uint8_t>(target.begin(), target.end()));
  // Checked once more at the end, because the marker too must have been synced away from the
  // Bluetooth thread.
  EXPECT_EQ(HeldMarkerSync::on_bluetooth_thread.load(), 0);
}

TEST(SlotConnection, DisconnectWhileReadyEmitsIdleWithTheDeviceName) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);
  rig.run(disconnect_ble_slot(rig.bridge, sensors::Slot::heart));
  EXPECT_EQ(rig.statuses().back(), "idle:已断开");
  // A task still running knows its device, so idle carries the name here; after a failed attempt
  // it does not.
  EXPECT_EQ(rig.status_events().back().device_name, "HRM");
  EXPECT_FALSE(strap->connected());
  EXPECT_TRUE(rig.bridge->connections.empty());
}

TEST(SlotConnection, StopDuringAReconnectionWaitEndsTheTask) {
  SimRig rig;
  auto strap = rig.add_device("strap-1", named("HRM"), sim::heart_strap_characteristics(false));
  connect(rig, sensors::Slot::heart, "strap-1");
  rig.run_for(100ms);
  strap->drop();
  rig.run_for(1s);
  // About two seconds of the reconnection wait are left, so finishing within 100 ms shows that a
  // stop interrupts the wait.
  rig.run(disconnect_ble_slot(rig.bridge, sensors::Slot::heart), 100ms);
  EXPECT_EQ(rig.statuses().back(), "idle:已断开");
  EXPECT_EQ(strap->connect_calls(), 1);
}

// ---- the pure parts -----------------------------------------------------------

TEST(SlotLogic, UuidMatchingUsesShortForms) {
  EXPECT_TRUE(uuid_matches("2a37", "00002A37-0000-1000-8000-00805F9B34FB"));
  EXPECT_TRUE(uuid_matches(trainer_service, "6E40FEC1-B5A3-F393-E0A9-E50E24DCCA9E"));
  EXPECT_FALSE(uuid_matches("2a37", "2a63"));
  // A short id stands only for ids on the Bluetooth base, so digits that happen to occur in a
  // vendor's long id do not match.
  EXPECT_FALSE(uuid_matches("fec1", trainer_service));
}

TEST(SlotLogic, MachineFollowsAttemptsLossesAndStops) {
  SlotMachine m;
  // Works on a copy, so that m is still a fresh machine for the steps below. Without an earlier
  // success a failure ends the machine.
  SlotStep first_failure = SlotMachine(m).attempt_failed("x");
  EXPECT_EQ(first_failure.next, SlotPhase::ended);
  EXPECT_EQ(first_failure.status, sensors::SlotState::failed);

  EXPECT_EQ(m.attempt_succeeded().status, sensors::SlotState::ready);
  // The first success turns this on, and from then on a failed attempt leads to waiting instead of
  // the end, as the retry below shows.
  EXPECT_TRUE(m.reconnecting());
  SlotStep lost = m.loop_left(false);
  EXPECT_EQ(lost.next, SlotPhase::waiting);
  EXPECT_EQ(lost.detail, "连接中断，正在重连");
  // Tells the caller to answer the commands still queued; they belong to the lost link and must
  // not reach the next one.
  EXPECT_TRUE(lost.drain_commands);
  EXPECT_EQ(m.wait_over().next, SlotPhase::attempting);
  SlotStep retry_failed = m.attempt_failed("设备连接超时");
  EXPECT_EQ(retry_failed.next, SlotPhase::waiting);
  EXPECT_EQ(retry_failed.status, sensors::SlotState::searching);
  EXPECT_EQ(m.stop_seen().next, SlotPhase::stopping);
  EXPECT_EQ(m.stopped().status, sensors::SlotState::idle);
  EXPECT_EQ(m.phase(), SlotPhase::ended);

  SlotMachine stopping;
  stopping.attempt_succeeded();
  // The argument says whether a stop was asked for. With it, leaving the loop goes to stopping and
  // not to another reconnection.
  EXPECT_EQ(stopping.loop_left(true).next, SlotPhase::stopping);
}

}  // namespace
}  // namespace torvi::native_ble
