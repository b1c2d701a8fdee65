#pragma once

// The shell's face for the views: the navigation state of the app state (items, current position,
// the frame for the view mode), the sidebar's collapsed flag, the tools screen's sections, and the
// actions behind the navigation and back. QML reads it as the context property "zvShell".

#include <QObject>
#include <QString>
#include <QVariant>

#include "app/providers/container.h"
#include "app/providers/state/navigation.h"

namespace app::pages {

class ShellObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString layout READ layout NOTIFY changed)
    Q_PROPERTY(double railWidth READ railWidth NOTIFY changed)
    Q_PROPERTY(bool toggleEnabled READ toggleEnabled NOTIFY changed)
    Q_PROPERTY(bool mobile READ mobile NOTIFY changed)
    Q_PROPERTY(double overlayTopOffset READ overlayTopOffset NOTIFY changed)
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    Q_PROPERTY(QString currentLabel READ currentLabel NOTIFY changed)
    Q_PROPERTY(QString shownLabel READ shownLabel NOTIFY changed)
    Q_PROPERTY(bool collapsed READ collapsed WRITE setCollapsed NOTIFY changed)
    Q_PROPERTY(bool animate READ animate NOTIFY settingsChanged)
    Q_PROPERTY(QVariantList toolSections READ toolSections NOTIFY settingsChanged)
    Q_PROPERTY(QString locale READ locale NOTIFY settingsChanged)

  public:
    explicit ShellObject(providers::Container& container, QObject* parent = nullptr);

    bool ready() const { return ready_; }
    QString layout() const;
    double railWidth() const;
    bool toggleEnabled() const;
    bool mobile() const;
    // Where the status messages start, below the window's top.
    double overlayTopOffset() const;
    QVariantList items() const;
    int currentIndex() const;
    QString currentLabel() const;
    QString shownLabel() const;
    bool collapsed() const { return collapsed_; }
    void setCollapsed(bool c);
    bool animate() const;
    QVariantList toolSections() const;
    QString locale() const;

    // The window's content size in logical pixels, as the view tree measures it.
    Q_INVOKABLE void setViewSize(double width, double height);
    // The workspace's width: the side width is what the rail and divider take of the view.
    Q_INVOKABLE void setWorkspaceWidth(double width);
    // A destination was chosen.
    Q_INVOKABLE void select(const QString& label);
    // The back action with or without a screen open above the page; "pop" tells the view to close
    // it, "hide" and "exit" were done here.
    Q_INVOKABLE QString back(bool screenOpen);
    // The window's close button.
    Q_INVOKABLE void handleClose();
    // The language dialog: the choices as {value, nameKey, text}, and the pick.
    Q_INVOKABLE QVariantList localeChoices() const;
    Q_INVOKABLE void setLocale(const QVariant& value);
    // The disclaimer's answer from the tools screen: anything but agree ends the app.
    Q_INVOKABLE void disclaimerAnswered(bool agreed);
    // The loopback unlock tool beside the program, elevated, without waiting.
    Q_INVOKABLE void runLoopbackTool();
    // The view of a screen by name ("ThemeView"), empty while it is not built.
    Q_INVOKABLE QString screenUrl(const QString& name) const;
    // The view of a shell page by label; a page whose view is not built shows its frame only.
    Q_INVOKABLE QString pageViewUrl(const QString& label) const;

  signals:
    void changed();
    void settingsChanged();

  private:
    void refresh();
    providers::Container& container_;
    providers::NavigationView view_;
    bool ready_ = false;
    bool collapsed_ = false;
    double viewWidth_ = 0;
    providers::Subscription navigation_, settings_, size_;
};

}  // namespace app::pages
