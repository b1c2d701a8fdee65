#pragma once

// The test probe. With ZV_TEST_PROBE set to a socket path, the runner answers there, one JSON
// line per request line:
//   "dump"          the window (title, geometry, device pixel ratio, visibility), the tree of
//                   Qt Quick items (type, object name, text, geometry, visible, enabled), the
//                   tray (icon, menu entries) and the frame counter
//   "grab <file>"   writes the window's content to a PNG file
//   "tray <label>"  runs the tray menu entry with that label
//   "call <channel> <method> [JSON]"  calls a plug-in as the app would and gives its answer
//   "app <channel> <method> [JSON]"   calls the app's receiver as a plug-in would
// Only for tests: it serves whoever reaches the socket, so the runner never opens it otherwise.

#include <QByteArray>

class QObject;

namespace runner {

class HostWindow;
class Messenger;

QByteArray ProbeAnswer(HostWindow& host, Messenger& messenger, const QByteArray& request);
void StartProbe(HostWindow& host, Messenger& messenger, QObject* parent);

}  // namespace runner
