#!/usr/bin/python3
"""A fake org.bluez for the Bluetooth integration tests.

One adapter (hci0) and three LE devices: a heart-rate strap, a power meter and
an FE-C trainer. Discovery (filtered by service UUIDs when a filter is set)
makes the devices appear; connecting resolves their GATT services; notifying
characteristics send values through PropertiesChanged, the way BlueZ does.
The trainer records every value written to its control characteristic.

A test-only interface org.torvi.FakeBluez on "/" lets the test drop a device
(its link goes down and connecting fails until it is restored), drop the
trainer under its next write, set the power
meter's and the trainer's watts (200 each at start), make the trainer refuse its next writes of one
FE-C page, read the trainer's writes, have a device's next Connect
answered as BlueZ answers it while the link is already up or coming up,
freeze the writing program during a write, and read the fake's own stalls
(the spans in which a starved machine kept it, and so its devices, silent). Run
it with Debian's /usr/bin/python3 (python3-dbus, python3-gi) on a private bus
given by DBUS_SYSTEM_BUS_ADDRESS; it prints "ready" once it owns its name.

`fake_bluez.py call METHOD [INTEGER ...]` calls one method of the test-only
interface on that bus and prints the result, one array entry a line.
"""

import os
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
CONTROL_IFACE = "org.torvi.FakeBluez"

ADAPTER_PATH = "/org/bluez/hci0"
FEC_SERVICE = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e"
FEC_DATA = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"
FEC_CONTROL = "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e"


def sig(uuid16):
    return "0000%s-0000-1000-8000-00805f9b34fb" % uuid16


def ay(values):
    return dbus.Array([dbus.Byte(v) for v in values], signature="y")


def fec_message(page_bytes):
    body = [0xA4, 0x09, 0x4F, 0x05] + page_bytes
    checksum = 0
    for b in body:
        checksum ^= b
    return body + [checksum]


class Failed(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.Failed"


class NotPermitted(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.NotPermitted"


class AlreadyConnected(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.AlreadyConnected"


class InProgress(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.InProgress"


class PropertyObject(dbus.service.Object):
    """An exported object with org.freedesktop.DBus.Properties."""

    def __init__(self, bus, path):
        self.path = path
        self.props = {}  # interface -> {name: value}
        dbus.service.Object.__init__(self, bus, path)

    def set_props(self, iface, changes):
        self.props[iface].update(changes)
        self.PropertiesChanged(iface, dbus.Dictionary(changes, signature="sv"), dbus.Array([], signature="s"))

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[iface][name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dbus.Dictionary(self.props.get(iface, {}), signature="sv")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def managed(self):
        return dbus.Dictionary({i: dbus.Dictionary(p, signature="sv") for i, p in self.props.items()},
                               signature="sa{sv}")


class Characteristic(PropertyObject):
    def __init__(self, bus, path, service, uuid, flags, device):
        PropertyObject.__init__(self, bus, path)
        self.device = device
        self.props[CHAR_IFACE] = {
            "UUID": dbus.String(uuid),
            "Service": dbus.ObjectPath(service.path),
            "Flags": dbus.Array(flags, signature="s"),
            "Value": ay([]),
            "Notifying": dbus.Boolean(False),
        }
        self.read_value = None

    def uuid(self):
        return str(self.props[CHAR_IFACE]["UUID"])

    def notifying(self):
        return bool(self.props[CHAR_IFACE]["Notifying"])

    def send(self, values):
        if self.notifying() and self.device.connected():
            self.set_props(CHAR_IFACE, {"Value": ay(values)})

    @dbus.service.method(CHAR_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if self.read_value is None:
            raise NotPermitted("Read not permitted")
        return ay(self.read_value)

    @dbus.service.method(CHAR_IFACE, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if not self.device.connected():
            raise Failed("Not connected")
        self.device.on_write(self, [int(b) for b in value], str(options.get("type", "")))

    @dbus.service.method(CHAR_IFACE)
    def StartNotify(self):
        self.set_props(CHAR_IFACE, {"Notifying": dbus.Boolean(True)})

    @dbus.service.method(CHAR_IFACE)
    def StopNotify(self):
        self.set_props(CHAR_IFACE, {"Notifying": dbus.Boolean(False)})


class Service(PropertyObject):
    def __init__(self, bus, path, device, uuid):
        PropertyObject.__init__(self, bus, path)
        self.props[SERVICE_IFACE] = {
            "UUID": dbus.String(uuid),
            "Device": dbus.ObjectPath(device.path),
            "Primary": dbus.Boolean(True),
        }


class Device(PropertyObject):
    def __init__(self, fake, address, name, rssi, advertised, gatt):
        self.fake = fake
        path = ADAPTER_PATH + "/dev_" + address.replace(":", "_")
        PropertyObject.__init__(self, fake.bus, path)
        self.address = address
        self.props[DEVICE_IFACE] = {
            "Address": dbus.String(address),
            "Name": dbus.String(name),
            "Alias": dbus.String(name),
            "RSSI": dbus.Int16(rssi),
            "UUIDs": dbus.Array(advertised, signature="s"),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "Paired": dbus.Boolean(False),
            "Adapter": dbus.ObjectPath(ADAPTER_PATH),
        }
        self.gatt = gatt  # [(service uuid, [(char uuid, flags, read value)])]
        self.objects = []
        self.dropped = False
        self.writes = []  # (values, write type, refused)
        self.refusals = 0  # the next writes of refused_page (None: any page) to refuse
        self.refused_page = None
        self.next_connect_answer = None  # "AlreadyConnected", "InProgress" or None: success
        self.stop_at_write = None  # (pid, ms): the process stopped at the next control write, for ms
        self.drop_at_write = False  # the link goes down under the next control write

    def connected(self):
        return bool(self.props[DEVICE_IFACE]["Connected"])

    def advertised(self):
        return [str(u) for u in self.props[DEVICE_IFACE]["UUIDs"]]

    @dbus.service.method(DEVICE_IFACE, async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        if self.dropped:
            GLib.timeout_add(50, lambda: error(Failed("le-connection-abort-by-local")) and False)
            return
        answer, self.next_connect_answer = self.next_connect_answer, None
        if answer == "AlreadyConnected":
            GLib.timeout_add(50, lambda: error(AlreadyConnected("Already Connected")) and False)
            return
        if answer == "InProgress":
            GLib.timeout_add(50, lambda: error(InProgress("In Progress")) and False)
            GLib.timeout_add(300, lambda: self.link_up() and False)
            return
        if self.connected():
            reply()
            return
        self.link_up()
        reply()

    def link_up(self):
        if self.connected():
            return
        self.set_props(DEVICE_IFACE, {"Connected": dbus.Boolean(True)})
        GLib.timeout_add(100, self.resolve_services)

    @dbus.service.method(DEVICE_IFACE)
    def Disconnect(self):
        self.link_down()

    def resolve_services(self):
        if not self.connected():
            return False
        for si, (service_uuid, chars) in enumerate(self.gatt):
            service = Service(self.fake.bus, "%s/service%04x" % (self.path, 0x10 * (si + 1)), self, service_uuid)
            self.fake.add_object(service)
            self.objects.append(service)
            for ci, (char_uuid, flags, read_value) in enumerate(chars):
                char = Characteristic(self.fake.bus, "%s/char%04x" % (service.path, ci + 1), service, char_uuid,
                                      flags, self)
                char.read_value = read_value
                self.fake.add_object(char)
                self.objects.append(char)
        self.set_props(DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(True)})
        return False

    def link_down(self):
        if self.connected():
            self.set_props(DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(False), "Connected": dbus.Boolean(False)})
        for obj in reversed(self.objects):
            self.fake.remove_object(obj)
        self.objects = []

    def characteristic(self, uuid):
        for obj in self.objects:
            if isinstance(obj, Characteristic) and obj.uuid() == uuid:
                return obj
        return None

    def on_write(self, char, values, write_type):
        if char.uuid() != FEC_CONTROL:
            return
        page = values[4] if len(values) > 4 else None
        if self.drop_at_write:
            self.drop_at_write = False
            self.writes.append((values, write_type, True))
            self.dropped = True
            self.link_down()
            raise Failed("Not connected")
        refused = self.refusals > 0 and self.refused_page in (None, page)
        self.writes.append((values, write_type, refused))
        if self.stop_at_write:
            pid, ms = self.stop_at_write
            self.stop_at_write = None
            os.kill(pid, signal.SIGSTOP)  # answered while the writer cannot run
            GLib.timeout_add(ms, lambda: os.kill(pid, signal.SIGCONT) and False)
        if refused:
            self.refusals -= 1
            raise Failed("Operation failed with ATT error: 0x0e")


class Adapter(PropertyObject):
    def __init__(self, fake):
        PropertyObject.__init__(self, fake.bus, ADAPTER_PATH)
        self.fake = fake
        self.props[ADAPTER_IFACE] = {
            "Address": dbus.String("00:AA:01:00:00:01"),
            "Name": dbus.String("fake"),
            "Powered": dbus.Boolean(True),
            "Discovering": dbus.Boolean(False),
        }
        self.uuid_filter = []

    @dbus.service.method(ADAPTER_IFACE, in_signature="a{sv}")
    def SetDiscoveryFilter(self, options):
        self.uuid_filter = [str(u).lower() for u in options.get("UUIDs", [])]

    @dbus.service.method(ADAPTER_IFACE)
    def StartDiscovery(self):
        self.set_props(ADAPTER_IFACE, {"Discovering": dbus.Boolean(True)})
        GLib.timeout_add(200, self.fake.advertise)

    @dbus.service.method(ADAPTER_IFACE)
    def StopDiscovery(self):
        if not self.props[ADAPTER_IFACE]["Discovering"]:
            raise Failed("No discovery started")
        self.set_props(ADAPTER_IFACE, {"Discovering": dbus.Boolean(False)})


class Root(dbus.service.Object):
    def __init__(self, fake):
        dbus.service.Object.__init__(self, fake.bus, "/")
        self.fake = fake

    @dbus.service.method(OM_IFACE, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return dbus.Dictionary({dbus.ObjectPath(o.path): o.managed() for o in self.fake.objects},
                               signature="oa{sa{sv}}")

    @dbus.service.signal(OM_IFACE, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM_IFACE, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def DropDevice(self, address):
        device = self.fake.devices[address]
        device.dropped = True
        device.link_down()

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def RestoreDevice(self, address):
        self.fake.devices[address].dropped = False

    @dbus.service.method(CONTROL_IFACE, in_signature="ss")
    def AnswerNextConnect(self, address, answer):
        """The device's next Connect fails with org.bluez.Error.`answer`: "AlreadyConnected" with
        its link up from now on (as a program killed while connected leaves it), or "InProgress"
        with the link coming up 300 ms after the answer."""
        device = self.fake.devices[address]
        device.next_connect_answer = str(answer)
        if answer == "AlreadyConnected":
            device.link_up()

    @dbus.service.method(CONTROL_IFACE, in_signature="q")
    def SetMeterPower(self, watts):
        self.fake.meter_power_w = int(watts)

    @dbus.service.method(CONTROL_IFACE, in_signature="q")
    def SetTrainerPower(self, watts):
        self.fake.trainer_power_w = min(int(watts), 0xFFF)

    @dbus.service.method(CONTROL_IFACE, in_signature="ui")
    def RefuseTrainerWrites(self, count, page):
        """Refuses the next `count` writes of FE-C page `page` (-1: of any page)."""
        device = self.fake.devices[FakeBluez.TRAINER]
        device.refusals = int(count)
        device.refused_page = None if page < 0 else int(page)

    @dbus.service.method(CONTROL_IFACE)
    def DropTrainerAtNextWrite(self):
        """The trainer's link goes down under its next control write, which fails as BlueZ fails a
        write whose link went (connecting fails until the trainer is restored)."""
        self.fake.devices[FakeBluez.TRAINER].drop_at_write = True

    @dbus.service.method(CONTROL_IFACE, in_signature="uu")
    def StopWriterAtNextWrite(self, pid, ms):
        """At the trainer's next control write, process `pid` (the writer) is stopped, the write
        answered while it cannot run, and the process let go `ms` later: a freeze of the program
        while it waits for the trainer's reply."""
        self.fake.devices[FakeBluez.TRAINER].stop_at_write = (int(pid), int(ms))

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def Stalls(self):
        """Each time the fake itself did not run for a second or more (its 250 ms tick came that
        late, so the devices sent nothing): the seconds it lost and when it ran again (Unix
        seconds), as text."""
        return dbus.Array(["%.1f %.3f" % stall for stall in self.fake.stalls], signature="s")

    @dbus.service.method(CONTROL_IFACE, out_signature="aay")
    def TrainerWrites(self):
        device = self.fake.devices[FakeBluez.TRAINER]
        return dbus.Array([ay(values) for values, _, refused in device.writes if not refused], signature="ay")

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def TrainerWriteTypes(self):
        device = self.fake.devices[FakeBluez.TRAINER]
        return dbus.Array([t for _, t, refused in device.writes if not refused], signature="s")

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def TrainerWriteLog(self):
        """Every write tried, taken or not: upper-case hex, " refused" after a refused one."""
        device = self.fake.devices[FakeBluez.TRAINER]
        return dbus.Array(["".join("%02X" % b for b in values) + (" refused" if refused else "")
                           for values, _, refused in device.writes], signature="s")


class FakeBluez:
    STRAP = "F0:00:00:00:00:01"
    POWER = "F0:00:00:00:00:02"
    TRAINER = "F0:00:00:00:00:03"

    def __init__(self, bus):
        self.bus = bus
        self.objects = []
        self.root = Root(self)
        self.adapter = Adapter(self)
        self.objects.append(self.adapter)
        notify = ["notify"]
        self.devices = {
            self.STRAP: Device(self, self.STRAP, "Fake HRM", -65, [sig("180d"), sig("180f")],
                               [(sig("180d"), [(sig("2a37"), notify, None)]),
                                (sig("180f"), [(sig("2a19"), ["read"], [87])])]),
            self.POWER: Device(self, self.POWER, "Fake Power", -55, [sig("1818")],
                               [(sig("1818"), [(sig("2a63"), notify, None)])]),
            self.TRAINER: Device(self, self.TRAINER, "Fake Trainer", -45, [FEC_SERVICE],
                                 [(FEC_SERVICE, [(FEC_DATA, notify, None),
                                                 (FEC_CONTROL, ["write-without-response", "write"], None)]),
                                  (sig("1826"), [(sig("2ad2"), notify, None)])]),
        }
        self.tick = 0
        self.meter_power_w = 200
        self.trainer_power_w = 200
        self.last_tick_at = time.monotonic()
        self.stalls = []  # (seconds lost, Unix time it ran again) each time the fake itself did not run
        GLib.timeout_add(250, self.on_tick)

    def add_object(self, obj):
        self.objects.append(obj)
        self.root.InterfacesAdded(dbus.ObjectPath(obj.path), obj.managed())

    def remove_object(self, obj):
        if obj in self.objects:
            self.objects.remove(obj)
            self.root.InterfacesRemoved(dbus.ObjectPath(obj.path), dbus.Array(list(obj.props.keys()), signature="s"))
            obj.remove_from_connection()

    def advertise(self):
        wanted = self.adapter.uuid_filter
        for device in self.devices.values():
            if wanted and not any(u in wanted for u in device.advertised()):
                continue
            if device in self.objects:
                device.set_props(DEVICE_IFACE, {"RSSI": device.props[DEVICE_IFACE]["RSSI"]})
            else:
                self.add_object(device)
        return False

    def on_tick(self):
        # Every 250 ms: a trainer power page, every 1 s a general page; the
        # strap and the power meter every 500 ms.
        now = time.monotonic()
        late = now - self.last_tick_at - 0.25
        self.last_tick_at = now
        if late >= 1.0:
            self.stalls.append((late, time.time()))
        self.tick += 1
        trainer = self.devices[self.TRAINER]
        if trainer.connected():
            data = trainer.characteristic(FEC_DATA)
            if data:
                watts = self.trainer_power_w
                data.send(fec_message([0x19, self.tick & 0xFF, 90, 0x00, 0x10, watts & 0xFF, watts >> 8, 0x20]))
                if self.tick % 4 == 0:
                    data.send(fec_message([0x10, 0x19, 0x00, 0x00, 0x10, 0x27, 0xFF, 0x24]))
            bike = trainer.characteristic(sig("2ad2"))
            if bike:
                bike.send([0x00, 0x00])
        if self.tick % 2 == 0:
            strap = self.devices[self.STRAP]
            if strap.connected() and strap.characteristic(sig("2a37")):
                strap.characteristic(sig("2a37")).send([0x00, 120 + (self.tick % 10)])
            meter = self.devices[self.POWER]
            if meter.connected() and meter.characteristic(sig("2a63")):
                watts = self.meter_power_w
                meter.characteristic(sig("2a63")).send([0x00, 0x00, watts & 0xFF, watts >> 8])
        return True


def call(method, args):
    root = dbus.SystemBus().get_object(BLUEZ, "/")
    values = [int(a) if a.lstrip("-").isdigit() else a for a in args]
    result = root.get_dbus_method(method, CONTROL_IFACE)(*values)
    for entry in (result if isinstance(result, dbus.Array) else [] if result is None else [result]):
        print(entry)
    return 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "call":
        return call(sys.argv[2], sys.argv[3:])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    fake = FakeBluez(bus)
    name = dbus.service.BusName(BLUEZ, bus)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name, fake


if __name__ == "__main__":
    sys.exit(main())
