/*
 * Cuts drawing and memory use while the window is idle or hidden. Render waits for a delay and
 * then holds a frame gate, which swallows the window's update requests until resume releases it.
 * IdleMemoryTrimmer waits for a delay after the window is hidden, then runs its steps one after
 * another, each started when the one before has settled, and puts the GPU cache limit back when
 * the window is shown. The functions at the end carry out such steps with Qt and the C allocator.
 */
#include "app/system/render.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPixmapCache>
#include <QPointer>
#include <QQuickWindow>

#include <malloc.h>

#include "app/common/log.h"

namespace app::system {

namespace {

// Looked up anew on each call; null without an application or before the property is set, so
// callers must check.
QQuickWindow* mainWindow() {
    auto* app = QCoreApplication::instance();
    return app ? qobject_cast<QQuickWindow*>(app->property("zvMainWindow").value<QObject*>()) : nullptr;
}

// Drops the window's update requests while held (the runner uses Qt Quick's basic render loop, whose
// frames and animation ticks all start from one), and asks for one frame when released.
class QuickFrameGate : public QObject, public FrameGate {
  public:
    // The window is remembered so that release() takes the filter off the same one; the QPointer
    // turns null if it is destroyed meanwhile.
    void hold() override {
        window_ = mainWindow();
        if (window_) window_->installEventFilter(this);
    }
    void release() override {
        if (!window_) return;
        window_->removeEventFilter(this);
        // Requests swallowed while held are gone, so without a new one the window could keep
        // showing its old frame.
        window_->update();
        window_->requestUpdate();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        return watched == window_ && e->type() == QEvent::UpdateRequest;
    }

  private:
    QPointer<QQuickWindow> window_;
};

}  // namespace

FrameGate& mainWindowFrameGate() {
    // Never deleted, so the gate outlives the static Render that refers to it.
    static QuickFrameGate* gate = new QuickFrameGate;
    return *gate;
}

void Render::pause() {
    // A second call does not move the deadline of a pause already waiting.
    if (pending_) return;
    pending_ = clock_.schedule(kRenderPauseDelay, [this] {
        pending_.reset();
        if (paused_) return;
        paused_ = true;
        gate_.hold();
        common::commonPrint.log("pause");
    });
}

void Render::resume() {
    if (pending_) clock_.cancel(*std::exchange(pending_, std::nullopt));
    if (!paused_) return;
    paused_ = false;
    gate_.release();
    common::commonPrint.log("resume");
}

// resume() must come first: it cancels the waiting pause, which would otherwise make pause()
// return early and keep the old deadline.
void Render::active() {
    resume();
    pause();
}

Render& render() {
    static Render instance(common::systemClock(), mainWindowFrameGate());
    return instance;
}

// Raising generation_ outdates a trim that is still under way. A first call with true finds
// visible_ empty and restores nothing; only a change from false to true does.
void IdleMemoryTrimmer::setVisible(bool visible) {
    if (disposed_) return;
    const std::optional<bool> before = visible_;
    visible_ = visible;
    ++generation_;
    if (timer_) clock_.cancel(*std::exchange(timer_, std::nullopt));
    if (!visible) {
        const std::uint64_t generation = generation_;
        timer_ = clock_.schedule(kIdleDelay, [this, generation] { trim(generation); });
    } else if (before == false) {
        restore();
    }
}

void IdleMemoryTrimmer::trim(std::uint64_t generation) {
    timer_.reset();
    if (!current(generation)) return;
    // The steps may settle after the trimmer is gone, so the callbacks reach it through a weak
    // pointer and stop when that has expired.
    std::weak_ptr<IdleMemoryTrimmer*> alive = self_;
    auto fail = [alive](std::exception_ptr e) {
        if (auto s = alive.lock()) (*s)->steps_.reportError(e);
    };
    try {
        steps_.setGpuCacheLimit(0).onSettled([alive, generation, fail](std::exception_ptr e) {
            auto s = alive.lock();
            if (!s) return;
            IdleMemoryTrimmer& t = **s;
            if (e) return fail(e);
            // Checked again after each wait, since the window may have been shown or the trimmer
            // disposed in the meantime.
            if (!t.current(generation)) return;
            // The callback may run after trim() has returned, where the outer try no longer
            // catches.
            try {
                t.steps_.clearUiMemoryCaches();
                t.steps_.release().onSettled([alive, generation, fail](std::exception_ptr e) {
                    auto s = alive.lock();
                    if (!s) return;
                    if (e) return fail(e);
                    if (!(*s)->current(generation)) return;
                    try {
                        (*s)->steps_.trimHeap();
                    } catch (...) {
                        fail(std::current_exception());
                    }
                });
            } catch (...) {
                fail(std::current_exception());
            }
        });
    } catch (...) {
        fail(std::current_exception());
    }
}

void IdleMemoryTrimmer::restore() {
    try {
        steps_.setGpuCacheLimit(kGpuCacheLimit)
            .onSettled([this, alive = std::weak_ptr(self_)](std::exception_ptr e) {
                if (e && alive.lock()) steps_.reportError(e);
            });
    } catch (...) {
        steps_.reportError(std::current_exception());
    }
}

// The new generation stops a running trim at its next check, and setVisible does nothing from here
// on.
void IdleMemoryTrimmer::dispose() {
    disposed_ = true;
    ++generation_;
    if (timer_) clock_.cancel(*std::exchange(timer_, std::nullopt));
}

void configureUiMemory() {
    // Qt keeps one pixmap cache, sized in KiB; its scene graph frees what windows release.
    QPixmapCache::setCacheLimit(8192);
}

// A limit other than zero changes nothing, so restore() just gets a settled result.
common::Deferred<void> setGpuCacheLimit(std::int64_t bytes) {
    // The scene graph has no cache limit to set; a zero limit releases the window's cached
    // resources (glyph caches, unused textures).
    if (bytes == 0) {
        if (auto* w = mainWindow()) w->releaseResources();
    }
    return common::Deferred<void>::ready();
}

void clearUiMemoryCaches() {
    QPixmapCache::clear();
    if (auto* w = mainWindow()) w->releaseResources();
}

// Asks glibc to hand free heap memory back to the system, with no spare kept at the top.
void trimNativeAllocator() { ::malloc_trim(0); }

}  // namespace app::system
