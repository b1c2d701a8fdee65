#!/usr/bin/python3
# A NetworkManager stand-in on the system bus named by DBUS_SYSTEM_BUS_ADDRESS: one Wi-Fi device
# whose active connection is on the access point of the SSID given as the first argument, the
# primary connection of the kind given as the second ("wifi", the default, or "ethernet"). Prints
# "ready" once it answers; each line "wifi" or "ethernet" on its standard input switches the
# primary connection's kind, and the end of the input ends the stand-in.
import subprocess
import sys
import time

import dbus

ssid = sys.argv[1]
mock = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', '--template', 'networkmanager'],
                        stdout=subprocess.DEVNULL)
bus = dbus.SystemBus()
while not bus.name_has_owner('org.freedesktop.NetworkManager'):
    if mock.poll() is not None:
        sys.exit('the stand-in ended')
    time.sleep(0.05)
nm = bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager')
control = dbus.Interface(nm, 'org.freedesktop.DBus.Mock')
device = control.AddWiFiDevice('mock_WiFi0', 'wlan0', 100)
ap = control.AddAccessPoint(device, 'Mock_AP0', ssid, '00:23:f8:7e:12:bb', 2, 2425, 5400, 82, 0x100)
connection = control.AddWiFiConnection(device, 'Mock_Con0', ssid, 'wpa-psk')
wifi = control.AddActiveConnection([device], connection, ap, 'Mock_Active0', 2)
wire = control.AddEthernetDevice('mock_Ethernet1', 'eth0', 100)
wired = control.AddActiveConnection([wire], connection, '/', 'Mock_Active1', 2)
# The primary connection's device tells the kind of network.
primaries = {'wifi': wifi, 'ethernet': wired}
control.AddProperty('org.freedesktop.NetworkManager', 'PrimaryConnection', dbus.ObjectPath('/'))


def primary(kind):
    control.SetProperty('/org/freedesktop/NetworkManager', 'org.freedesktop.NetworkManager',
                        'PrimaryConnection', dbus.ObjectPath(primaries[kind], variant_level=1))


primary(sys.argv[2] if len(sys.argv) > 2 else 'wifi')
print('ready', flush=True)
for line in iter(sys.stdin.readline, ''):
    if line.strip() in primaries:
        primary(line.strip())
        print('switched', line.strip(), flush=True)
mock.terminate()
mock.wait()
