#pragma once

// The desktop's light or dark preference, followed while the runner runs: the desktop portal's
// "org.freedesktop.appearance" "color-scheme" and its SettingChanged signal, else GNOME's
// "org.gnome.desktop.interface" "color-scheme" through gsettings (read, then monitored). Light
// when the desktop has neither. The app asks on the channel "desktop_theme" ("getBrightness":
// "light" or "dark") and is told each change there ("onBrightnessChanged").

#include <QObject>
#include <QString>

#include <optional>

class QDBusMessage;
class QProcess;

namespace runner {

class Messenger;

// "dark" for the portal's 1 (prefer dark), "light" for 2 (prefer light) and 0 (no preference);
// none for a value the portal does not define.
std::optional<QString> BrightnessOfPortal(unsigned value);
// "dark" for 'prefer-dark', "light" for 'default' and 'prefer-light' (gsettings' text form,
// quoted or not, and `gsettings monitor`'s "color-scheme: 'prefer-dark'"); none for anything else.
std::optional<QString> BrightnessOfGnome(const QString& text);

class DesktopTheme : public QObject {
    Q_OBJECT
  public:
    explicit DesktopTheme(Messenger& messenger, QObject* parent = nullptr);
    ~DesktopTheme() override;
    const QString& brightness() const { return brightness_; }

  private slots:
    void onSettingChanged(const QDBusMessage& signal);

  private:
    void readPortal(const char* method);
    void readGnome();
    void set(const QString& brightness, const char* source);

    Messenger& messenger_;
    QString brightness_ = QStringLiteral("light");
    QProcess* monitor_ = nullptr;
    bool reported_ = false;
};

}  // namespace runner
