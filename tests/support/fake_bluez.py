#!/usr/bin/python3
"""A stand-in BlueZ for tests: python3-dbusmock's bluez5 template on the bus
named by DBUS_SYSTEM_BUS_ADDRESS, with one adapter (hci0 unless the
configuration names another) and the devices of the JSON configuration given
as the only argument. A device with a "console"
("HOST:PORT", the adapter simulator listening on TCP) offers the Nordic UART
service once connected and bridges it to the simulator: turning notifications
on opens the simulator's link (so it greets; StartNotify answers once the
greeting has come back as notifications), writes go to it, and what it
prints comes back as notifications of at most MTU - 3 bytes. A discovery
hears every device at once, before StartDiscovery answers.

Configuration: {"powered": true, "powered_after": null, "adapter": "hci0", "announce": false,
                "devices": [{
    "address": "AA:BB:CC:DD:EE:01",
    "name": "Velkor Adapter",     # null: the device has no name
    "name_later": false,          # the name comes only with a later advertisement
    "rssi": -40,                  # null: no RSSI
    "console": "127.0.0.1:PORT",  # null: no Nordic UART service
    "mtu": 247,                   # null: the characteristic has no MTU property
    "stall_writes": false,        # WriteValue never answers
    "drop_after": null,           # the link drops once this many bytes were written
    "connect_error": null         # Connect fails with this BlueZ error name
}]}
"announce": the devices are on the bus from the start (as BlueZ brings back
the devices it knows when it starts), not only once a discovery finds them.
"powered_after": the adapter comes up switched off and is switched on this
many seconds later, as bluetoothd starting does.

Control, one command a line on standard input, one answer line each:
  drop ADDRESS     the link to the device is lost (the device's side)
  stats ADDRESS    {"request": N, "command": N, "max_run": N, "bytes": N, "calls": N}
  stall ADDRESS 0|1
  answer_discovery_after SECONDS   StartDiscovery answers this much later
                   (the devices in range are reported at once all the same)
  stop             BlueZ shuts down: its links end, its objects are removed,
                   it releases org.bluez, answers, and the process ends
  quit
Prints "ready" once org.bluez is on the bus.
"""

import json
import socket
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import dbusmock.mockobject as mockobject
from dbusmock import OBJECT_MANAGER_IFACE

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
NUS_SERVICE = '6e400001-b5a3-f393-e0a9-e50e24dcca9e'
NUS_RX = '6e400002-b5a3-f393-e0a9-e50e24dcca9e'
NUS_TX = '6e400003-b5a3-f393-e0a9-e50e24dcca9e'
# How long StartNotify's answer waits for a console that does not greet.
GREETING_WAIT_MS = 10000


def out(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def props_changed(obj, iface, changed, invalidated=()):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        iface, dbus.Dictionary(changed, signature='sv'), dbus.Array(list(invalidated), signature='s')])


def set_props(obj, iface, changed):
    for k, v in changed.items():
        obj.props[iface][k] = v
    props_changed(obj, iface, changed)


def bluez_error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


def method(iface, in_sig, out_sig, fn, is_async=False):
    """A method entry for a mock object's table, as dbusmock looks them up."""
    def wrapper(obj, *args, **kwargs):
        return fn(obj, *args, **kwargs)
    m = dbus.service.method(iface, out_signature=out_sig)(wrapper)
    # Set by hand: the decorator's own checks cannot see through *args.
    m._dbus_in_signature = in_sig
    m._dbus_args = [f'arg{i}' for i in range(len(dbus.Signature(in_sig)))]
    if is_async:
        m._dbus_async_callbacks = ('ok', 'err')
    return (in_sig, out_sig, '', m)


class Device:
    def __init__(self, manager, adapter_path, cfg):
        self.manager = manager
        self.cfg = cfg
        self.address = cfg['address']
        self.path = adapter_path + '/dev_' + self.address.replace(':', '_').upper()
        self.obj = None
        self.connected = False
        self.gatt_paths = []
        self.sock = None
        self.sock_watch = None
        self.notifying = False
        self.notify_reply = None  # StartNotify's answer, held until the adapter greeted
        self.notify_timer = None
        self.stall = bool(cfg.get('stall_writes'))
        self.written = 0
        self.stats = {'request': 0, 'command': 0, 'max_run': 0, 'bytes': 0, 'calls': 0}
        self.run = 0
        self.pending = []  # stalled write replies, kept so they are never answered

    # ---- discovery -------------------------------------------------------
    def appear(self):
        if self.obj is not None:
            return
        name = self.cfg.get('name')
        props = {
            'Address': dbus.String(self.address, variant_level=1),
            'AddressType': dbus.String('random', variant_level=1),
            'Alias': dbus.String(name or self.address.replace(':', '-'), variant_level=1),
            'Paired': dbus.Boolean(False, variant_level=1),
            'Trusted': dbus.Boolean(False, variant_level=1),
            'Blocked': dbus.Boolean(False, variant_level=1),
            'LegacyPairing': dbus.Boolean(False, variant_level=1),
            'Connected': dbus.Boolean(False, variant_level=1),
            'ServicesResolved': dbus.Boolean(False, variant_level=1),
            'Adapter': dbus.ObjectPath(self.path.rsplit('/', 1)[0], variant_level=1),
            'UUIDs': dbus.Array([NUS_SERVICE] if self.cfg.get('console') else [], signature='s',
                                variant_level=1),
        }
        if name and not self.cfg.get('name_later'):
            props['Name'] = dbus.String(name, variant_level=1)
        if self.cfg.get('rssi') is not None:
            props['RSSI'] = dbus.Int16(self.cfg['rssi'], variant_level=1)
        self.manager.AddObject(self.path, DEVICE_IFACE, props, [])
        self.obj = mockobject.objects[self.path]
        table = self.obj.methods.setdefault(DEVICE_IFACE, {})
        table['Connect'] = method(DEVICE_IFACE, '', '', self.dbus_connect, True)
        table['Disconnect'] = method(DEVICE_IFACE, '', '', self.dbus_disconnect, True)
        self.manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(self.path), {DEVICE_IFACE: props}])
        if name and self.cfg.get('name_later'):
            # The scan response brings the name a little later.
            GLib.timeout_add(300, self.name_arrives)

    def name_arrives(self):
        if self.obj is not None:
            name = dbus.String(self.cfg['name'], variant_level=1)
            set_props(self.obj, DEVICE_IFACE, {'Name': name, 'Alias': name})
        return False

    def advertise(self):
        """A repeated advertisement: BlueZ reports a fresh RSSI."""
        if self.obj is None or self.connected:
            return
        if self.cfg.get('rssi') is not None:
            set_props(self.obj, DEVICE_IFACE, {'RSSI': dbus.Int16(self.cfg['rssi'], variant_level=1)})
        else:
            # An advertisement without a signal value still shows its data.
            data = dbus.Dictionary({dbus.UInt16(0xffff): dbus.Array([1], signature='y', variant_level=1)},
                                   signature='qv', variant_level=1)
            set_props(self.obj, DEVICE_IFACE, {'ManufacturerData': data})

    # ---- connection ------------------------------------------------------
    def dbus_connect(self, _obj, ok, err):
        if self.cfg.get('connect_error'):
            err(bluez_error(self.cfg['connect_error'], 'connect refused'))
            return
        if self.connected:
            ok()
            return
        self.connected = True
        self.written = 0
        set_props(self.obj, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
        ok()
        # BlueZ resolves the services after the connection is up.
        GLib.timeout_add(50, self.resolve)

    def resolve(self):
        if not self.connected:
            return False
        if self.cfg.get('console'):
            self.add_gatt()
        set_props(self.obj, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
        return False

    def add_gatt(self):
        svc = self.path + '/service000a'
        svc_props = {
            'UUID': dbus.String(NUS_SERVICE, variant_level=1),
            'Device': dbus.ObjectPath(self.path, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
        }
        self.manager.AddObject(svc, SERVICE_IFACE, svc_props, [])
        self.emit_added(svc, SERVICE_IFACE, svc_props)
        for n, uuid, flags in ((11, NUS_RX, ['write', 'write-without-response']),
                               (14, NUS_TX, ['notify'])):
            path = f'{svc}/char{n:04x}'
            props = {
                'UUID': dbus.String(uuid, variant_level=1),
                'Service': dbus.ObjectPath(svc, variant_level=1),
                'Value': dbus.Array([], signature='y', variant_level=1),
                'Notifying': dbus.Boolean(False, variant_level=1),
                'Flags': dbus.Array(flags, signature='s', variant_level=1),
            }
            if self.cfg.get('mtu') is not None:
                props['MTU'] = dbus.UInt16(self.cfg['mtu'], variant_level=1)
            self.manager.AddObject(path, CHAR_IFACE, props, [])
            obj = mockobject.objects[path]
            table = obj.methods.setdefault(CHAR_IFACE, {})
            if uuid == NUS_RX:
                table['WriteValue'] = method(CHAR_IFACE, 'aya{sv}', '', self.dbus_write, True)
            else:
                self.tx = obj
                table['StartNotify'] = method(CHAR_IFACE, '', '', self.dbus_start_notify, True)
                table['StopNotify'] = method(CHAR_IFACE, '', '', self.dbus_stop_notify)
            self.emit_added(path, CHAR_IFACE, props)
            self.gatt_paths.append(path)
        self.gatt_paths.append(svc)

    def emit_added(self, path, iface, props):
        self.manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(path), {iface: props}])

    def remove_gatt(self):
        for path in self.gatt_paths:
            iface = SERVICE_IFACE if path.endswith('000a') else CHAR_IFACE
            self.manager.RemoveObject(path)
            self.manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
                dbus.ObjectPath(path), dbus.Array([iface], signature='s')])
        self.gatt_paths = []

    def link_down(self):
        if not self.connected:
            return
        self.connected = False
        self.notifying = False
        self.close_console()
        self.remove_gatt()
        set_props(self.obj, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False, variant_level=1),
                                           'Connected': dbus.Boolean(False, variant_level=1)})

    def vanish(self):
        """BlueZ shuts down: the link ends and the device's object goes."""
        self.link_down()
        if self.obj is None:
            return
        self.manager.RemoveObject(self.path)
        self.manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
            dbus.ObjectPath(self.path), dbus.Array([DEVICE_IFACE], signature='s')])
        self.obj = None

    def dbus_disconnect(self, _obj, ok, err):
        self.link_down()
        ok()

    # ---- Nordic UART -----------------------------------------------------
    def dbus_start_notify(self, _obj, ok, err):
        if self.notifying:
            err(bluez_error('InProgress', 'Notify already in progress'))
            return
        host, port = self.cfg['console'].rsplit(':', 1)
        try:
            self.sock = socket.create_connection((host, int(port)), timeout=5)
        except OSError as e:
            err(bluez_error('Failed', f'Operation failed: {e}'))
            return
        self.sock.setblocking(False)
        self.sock_watch = GLib.io_add_watch(self.sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                            self.console_output)
        self.notifying = True
        set_props(self.tx, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})
        # The answer comes once the simulator's greeting (its first output, one
        # write) has gone out as notifications, so the program finds the
        # greeting at its first look however slowly the bridge runs. A console
        # that stays silent is answered after GREETING_WAIT_MS all the same.
        self.notify_reply = ok
        self.notify_timer = GLib.timeout_add(GREETING_WAIT_MS, self.answer_notify)

    def answer_notify(self):
        if self.notify_timer is not None:
            GLib.source_remove(self.notify_timer)
            self.notify_timer = None
        if self.notify_reply is not None:
            reply, self.notify_reply = self.notify_reply, None
            reply()
        return False

    def dbus_stop_notify(self, _obj):
        self.notifying = False
        self.close_console()

    def close_console(self):
        self.answer_notify()
        if self.sock_watch is not None:
            GLib.source_remove(self.sock_watch)
            self.sock_watch = None
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def piece(self):
        mtu = self.cfg.get('mtu')
        return mtu - 3 if mtu and mtu > 23 else 20

    def console_output(self, _fd, _cond):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b''
        if not data:
            # The adapter went away (it restarts, or vanished): so does its link.
            self.sock_watch = None
            self.close_console()
            GLib.idle_add(lambda: self.link_down() and False)
            return False
        if self.notifying and self.connected:
            n = self.piece()
            for i in range(0, len(data), n):
                value = dbus.Array(data[i:i + n], signature='y', variant_level=1)
                self.tx.props[CHAR_IFACE]['Value'] = value
                props_changed(self.tx, CHAR_IFACE, {'Value': value})
        self.answer_notify()
        return True

    def dbus_write(self, _obj, value, options, ok, err):
        kind = str(options.get('type', 'request'))
        data = bytes(value)
        self.stats['calls'] += 1
        if kind == 'command':
            self.stats['command'] += 1
            self.run += 1
            self.stats['max_run'] = max(self.stats['max_run'], self.run)
        else:
            self.stats['request'] += 1
            self.run = 0
        if not self.connected:
            err(bluez_error('NotConnected', 'Not connected'))
            return
        if self.stall:
            self.pending.append((ok, err))
            return
        if len(data) > self.piece():
            err(bluez_error('InvalidValueLength', 'Invalid Length'))
            return
        self.stats['bytes'] += len(data)
        self.written += len(data)
        if self.sock is not None:
            try:
                self.sock.sendall(data)
            except OSError:
                pass
        drop_after = self.cfg.get('drop_after')
        if drop_after is not None and self.written >= drop_after:
            err(bluez_error('Failed', 'Not connected'))
            GLib.idle_add(lambda: self.link_down() and False)
            return
        ok()


def add_adapter(manager, name, powered):
    """The adapter as the bluez5 template's AddAdapter makes it, but announced
    with its real power state (the template's announcement says it is on)."""
    path = '/org/bluez/' + name
    n = int(name[-1])
    props = {
        'Address': dbus.String(':'.join(f'{n + i:02d}' for i in range(6)), variant_level=1),
        'AddressType': dbus.String('public', variant_level=1),
        'Name': dbus.String('test host', variant_level=1),
        'Alias': dbus.String('test host', variant_level=1),
        'Class': dbus.UInt32(268, variant_level=1),
        'Powered': dbus.Boolean(powered, variant_level=1),
        'Discoverable': dbus.Boolean(False, variant_level=1),
        'Discovering': dbus.Boolean(False, variant_level=1),
        'Pairable': dbus.Boolean(True, variant_level=1),
        'DiscoverableTimeout': dbus.UInt32(180, variant_level=1),
        'PairableTimeout': dbus.UInt32(0, variant_level=1),
        'UUIDs': dbus.Array([], signature='s', variant_level=1),
    }
    manager.AddObject(path, ADAPTER_IFACE, props, [])
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), {ADAPTER_IFACE: props}])
    return path


def main():
    cfg = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    import os
    bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
    # A BlueZ that just stopped may still hold the name for a moment.
    for _ in range(200):
        try:
            bus_name = dbus.service.BusName('org.bluez', bus, do_not_queue=True)
            break
        except dbus.exceptions.NameExistsException:
            time.sleep(0.05)
    else:
        out('error: org.bluez stays taken')
        return
    manager = mockobject.DBusMockObject(bus_name, '/', OBJECT_MANAGER_IFACE, {}, '/dev/null', True)
    manager.AddTemplate('bluez5', None)
    mockobject.objects['/'] = manager
    powered = cfg.get('powered', True) and cfg.get('powered_after') is None
    adapter_path = add_adapter(manager, cfg.get('adapter') or 'hci0', powered)
    adapter = mockobject.objects[adapter_path]
    if cfg.get('powered_after') is not None:
        def power_on():
            set_props(adapter, ADAPTER_IFACE, {'Powered': dbus.Boolean(True, variant_level=1)})
            return False
        GLib.timeout_add(int(cfg['powered_after'] * 1000), power_on)

    devices = {d['address']: Device(manager, adapter_path, d) for d in cfg.get('devices', [])}
    if cfg.get('announce'):
        for d in devices.values():
            d.appear()
    state = {'discovering': 0, 'timer': None, 'answer_after': 0.0}

    def advertise():
        for d in devices.values():
            d.advertise()
        return state['discovering'] > 0

    def start_discovery(_obj, ok, err):
        if not adapter.props[ADAPTER_IFACE]['Powered']:
            err(bluez_error('NotReady', 'Resource Not Ready'))
            return
        state['discovering'] += 1
        set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})

        # The devices in range are heard at once, before the call is
        # answered: a search on a busy computer still learns of them, however
        # late it gets to look (a device already on the bus advertises again).
        for d in devices.values():
            if d.obj is None:
                d.appear()
            else:
                d.advertise()
        if state['timer'] is None:
            state['timer'] = GLib.timeout_add(400, advertise)
        if state['answer_after'] > 0:
            GLib.timeout_add(int(state['answer_after'] * 1000), lambda: ok() and False)
        else:
            ok()

    def stop_discovery(_obj):
        if state['discovering'] == 0:
            raise bluez_error('Failed', 'No discovery started')
        state['discovering'] -= 1
        if state['discovering'] == 0:
            if state['timer'] is not None:
                GLib.source_remove(state['timer'])
                state['timer'] = None
            set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})

    def set_filter(_obj, flt):
        adapter.discovery_filter = dict(flt)

    table = adapter.methods.setdefault(ADAPTER_IFACE, {})
    table['StartDiscovery'] = method(ADAPTER_IFACE, '', '', start_discovery, True)
    table['StopDiscovery'] = method(ADAPTER_IFACE, '', '', stop_discovery)
    table['SetDiscoveryFilter'] = method(ADAPTER_IFACE, 'a{sv}', '', set_filter)

    loop = GLib.MainLoop()

    def control(_fd, _cond):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        try:
            if not words:
                out('error: empty')
            elif words[0] == 'quit':
                out('ok')
                loop.quit()
                return False
            elif words[0] == 'stop':
                # As bluetoothd shutting down: links end, objects go, the name goes.
                for d in devices.values():
                    d.vanish()
                manager.RemoveObject(adapter_path)
                manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
                    dbus.ObjectPath(adapter_path), dbus.Array([ADAPTER_IFACE], signature='s')])
                bus.flush()
                bus.release_name('org.bluez')
                out('ok')
                loop.quit()
                return False
            elif words[0] == 'drop':
                devices[words[1]].link_down()
                out('ok')
            elif words[0] == 'stats':
                out(json.dumps(devices[words[1]].stats))
            elif words[0] == 'answer_discovery_after':
                state['answer_after'] = float(words[1])
                out('ok')
            elif words[0] == 'stall':
                devices[words[1]].stall = words[2] == '1'
                out('ok')
            elif words[0] == 'connected':
                out('yes' if devices[words[1]].connected else 'no')
            else:
                out('error: unknown command')
        except (KeyError, IndexError, ValueError) as e:
            out(f'error: {e}')
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, control)
    bus.add_signal_receiver(loop.quit, signal_name='Disconnected',
                            path='/org/freedesktop/DBus/Local', dbus_interface='org.freedesktop.DBus.Local')
    out('ready')
    loop.run()


if __name__ == '__main__':
    main()
