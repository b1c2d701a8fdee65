#!/usr/bin/python3
# A NetworkManager stand-in on the system bus named by DBUS_SYSTEM_BUS_ADDRESS: one Wi-Fi device
# whose active connection is on the access point of the SSID given as the only argument. Prints
# "ready" once it answers, and ends the stand-in when its standard input closes.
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
control.AddActiveConnection([device], connection, ap, 'Mock_Active0', 2)
print('ready', flush=True)
sys.stdin.read()
mock.terminate()
mock.wait()
