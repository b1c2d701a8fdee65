#!/usr/bin/python3
# A desktop portal stand-in on the session bus named by DBUS_SESSION_BUS_ADDRESS: the Settings
# interface with the appearance colour scheme given as the first argument (0 no preference, 1
# dark, 2 light). With "read-only" as the second argument it has the old Read only. Prints
# "ready" once it answers; each number on its standard input becomes the colour scheme and is
# announced with SettingChanged ("changed N" once sent); the end of the input ends the stand-in.
import subprocess
import sys
import time

import dbus

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
SETTINGS = 'org.freedesktop.portal.Settings'

scheme = int(sys.argv[1])
read_only = len(sys.argv) > 2 and sys.argv[2] == 'read-only'
mock = subprocess.Popen([sys.executable, '-m', 'dbusmock', NAME, PATH, SETTINGS], stdout=subprocess.DEVNULL)
bus = dbus.SessionBus()
while not bus.name_has_owner(NAME):
    if mock.poll() is not None:
        sys.exit('the stand-in ended')
    time.sleep(0.05)
control = dbus.Interface(bus.get_object(NAME, PATH), 'org.freedesktop.DBus.Mock')


def define(value):
    # The value lives in the mock's own code; a key it does not know is the portal's NotFound.
    answer = 'dbus.UInt32(%d, variant_level=%d)' % (value, 2 if read_only else 1)
    code = ('if args[0] != "org.freedesktop.appearance" or args[1] != "color-scheme":\n'
            '    raise dbus.exceptions.DBusException("no such key", '
            'name="org.freedesktop.portal.Error.NotFound")\n'
            'ret = ' + answer)
    control.AddMethod(SETTINGS, 'Read' if read_only else 'ReadOne', 'ss', 'v', code)


define(scheme)
print('ready', flush=True)
for line in iter(sys.stdin.readline, ''):
    if not line.strip():
        continue
    value = int(line.strip())
    define(value)
    control.EmitSignal(SETTINGS, 'SettingChanged', 'ssv',
                       ['org.freedesktop.appearance', 'color-scheme', dbus.UInt32(value, variant_level=1)])
    print('changed', value, flush=True)
mock.terminate()
mock.wait()
