// A headless Qt Quick test of views bound to providers through the registry.

#include <QColor>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "app/providers/app_state.h"
#include "app/providers/database.h"
#include "app/providers/qml/registry.h"
#include "app/providers/state/navigation.h"
#include "app/providers/state/system.h"

namespace {

using namespace app::providers;

// What the test changes from QML.
class Driver : public QObject {
    Q_OBJECT

  public:
    // The id is 9007199254740993, the first whole number a double cannot hold, so a trip through a
    // QML number would show as a changed last digit.
    Container container{{OverrideWithValue(
        profilesProvider,
        app::models::List<Profile>{Profile::normal("big").copyWith({.id = (std::int64_t{1} << 53) + 1})})}};
    // Refers to the container, so it is declared after it and destroyed first.
    qml::Registry registry{container};

    Q_INVOKABLE void setCoreStatus(const QString& status) {
        // The status has to be one of the enumeration's names, as the result is dereferenced
        // directly.
        container.notifier<CoreStatusNotifier>(coreStatusProvider)
            ->setState(*app::enums::FromName<app::enums::CoreStatus>(status.toStdString()));
    }
    Q_INVOKABLE void setDelay(const QString& name, int value) {
        container.notifier<DelayDataSource>(delayDataSourceProvider)
            ->setDelay({.name = name.toStdString(), .url = app::models::AppSettingProps{}.testUrl, .value = value});
    }
    // The theme's own primary for a seed under the default variant, to check the provider by.
    Q_INVOKABLE QColor seededPrimary(const QString& seed, bool dark) const {
        // The seed is decimal text: "4278190335" is 0xFF0000FF.
        const auto s = app::theme::seededColorScheme(
            static_cast<app::theme::Argb>(seed.toLongLong()),
            dark ? app::models::Brightness::dark : app::models::Brightness::light, app::models::SchemeVariant::fidelity);
        return QColor::fromRgba(s.primary);
    }
    Q_INVOKABLE void renameProfile(const QString& label) {
        container.notifier<Profiles>(profilesProvider)
            ->setState(app::models::List<Profile>{
                // Copies the first profile, so its id stays while the label changes; the list must
                // not be empty.
                container.read(profilesProvider)[0].copyWith({.label = label.toStdString()})});
    }
};

class Setup : public QObject {
    Q_OBJECT

  public slots:
    // Quick Test finds this slot by its name, so the name is fixed. The state and both context
    // properties are set here, before the test's views load.
    void qmlEngineAvailable(QQmlEngine* engine) {
        driver_ = std::make_unique<Driver>();
        driver_->container.notifier<CoreStatusNotifier>(coreStatusProvider)
            ->setState(app::enums::CoreStatus::connecting);
        engine->rootContext()->setContextProperty("providers", &driver_->registry);
        engine->rootContext()->setContextProperty("driver", driver_.get());
    }
    // Runs when the tests have finished, so the container and registry don't wait for the
    // destruction of Setup.
    void cleanupTestCase() { driver_.reset(); }

  private:
    std::unique_ptr<Driver> driver_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(provider_bindings, Setup)

#include "quick_main.moc"
