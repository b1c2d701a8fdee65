/*
 * Runs provider states as a graph of elements, linked by counted edges from each state to the
 * elements and listeners that follow it. A read finds or creates the element in the scope that
 * owns it, builds it if unbuilt or dirty, then returns its value or rethrows its error. While a
 * build runs, its watches collect edges; a later change follows them, marking watchers dirty and
 * calling listeners. A flush on the clock rebuilds followed dirty elements and then disposes
 * unused ones. Elements are held by raw pointer, so delayed callbacks check an alive flag before
 * touching one.
 */
#include "app/providers/container.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace app::providers {

// ---- Arguments ----

struct Argument::RecordHolder : Base {
    explicit RecordHolder(std::vector<Field> f) : fields(std::move(f)) {}
    bool equals(const Base& o) const override {
        auto* r = dynamic_cast<const RecordHolder*>(&o);
        if (!r || r->fields.size() != fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != r->fields[i].name || !(fields[i].value == r->fields[i].value)) return false;
        }
        return true;
    }
    std::size_t hash() const override {
        std::size_t h = 0x52454344;
        // Names are left out of the hash: records that differ only in names share a bucket, and
        // equals() tells them apart.
        for (const auto& f : fields) h = models::detail::Mix(h, f.value.hash());
        return h;
    }
    std::string text() const override {
        std::string s = "(";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) s += ", ";
            // A nameless value printing as 1, then an absent one named x, gives "(1, x: null)".
            if (!fields[i].name.empty()) s += fields[i].name + ": ";
            s += fields[i].value.present() ? fields[i].value.text() : "null";
        }
        return s + ")";
    }
    std::vector<Field> fields;
};

// An empty list still gives a present argument, printed "()" and unequal to a default Argument.
Argument Argument::record(std::vector<Field> fields) {
    Argument a;
    a.p_ = std::make_shared<const RecordHolder>(std::move(fields));
    return a;
}

bool operator==(const Argument& a, const Argument& b) {
    // Covers a shared holder and two absent arguments; one absent argument equals no present one.
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return a.p_->equals(*b.p_);
}

const Argument& Argument::field(std::size_t i) const {
    auto* r = dynamic_cast<const RecordHolder*>(p_.get());
    // An index past the end throws the same std::bad_cast as an argument that is no record.
    if (!r || i >= r->fields.size()) throw std::bad_cast();
    return r->fields[i].value;
}

std::string Key::toString() const {
    if (!argument.present()) return def->name;
    std::string t = argument.text();
    // A record prints its own parentheses.
    if (!t.empty() && t.front() == '(' && t.back() == ')') return def->name + t;
    return def->name + "(" + t + ")";
}

// ---- Retry ----

std::optional<Millis> defaultRetry(int retryCount, std::exception_ptr error) {
    // Counts 0 to 9 get a delay, so the tenth retry is the last; together the ten delays come to
    // 38.2 s.
    if (retryCount >= 10) return std::nullopt;
    try {
        // Rethrowing is how the type behind an exception_ptr is learnt. A null error skips the
        // test and gets a delay.
        if (error) std::rethrow_exception(error);
    } catch (const ProviderException&) {
        return std::nullopt;
    } catch (const std::logic_error&) {
        return std::nullopt;
    } catch (...) {
    }
    // Count 3 gives 200 << 3 = 1600 ms; counts 5 to 9 all stay at 6400 ms.
    const int shift = std::min(retryCount, 5);
    return Millis(200 << shift);
}

std::optional<Millis> noRetry(int, std::exception_ptr) { return std::nullopt; }

// ---- Elements ----

struct Container::Edge {
    Element* source = nullptr;
    Element* target = nullptr;       // none: a listener
    std::function<void()> callback;  // a listener's
    std::function<bool()> filter;    // a selection's: whether its projection changed
    bool stale = false;              // kept from the target's last build, not watched again yet
    int refs = 0;
};

namespace {

// Shared ownership of an edge without atomic counts: the container lives on one thread, and a
// change copies its state's edge list before it calls them.
class EdgeRef {
  public:
    EdgeRef() = default;
    // Needs a non-null edge. The count lives in the edge itself, so wrapping the same pointer
    // twice still counts correctly.
    explicit EdgeRef(Container::Edge* e) : e_(e) { ++e_->refs; }
    EdgeRef(const EdgeRef& o) : e_(o.e_) {
        if (e_) ++e_->refs;
    }
    // The moved-from reference becomes null; Element::build relies on this to tell edges taken up
    // again from those left over.
    EdgeRef(EdgeRef&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
    EdgeRef& operator=(EdgeRef o) noexcept {
        std::swap(e_, o.e_);
        return *this;
    }
    ~EdgeRef() {
        if (e_ && --e_->refs == 0) delete e_;
    }
    Container::Edge* get() const { return e_; }
    Container::Edge* operator->() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }

  private:
    Container::Edge* e_ = nullptr;
};

}  // namespace

// The state of one key in one container. It must keep its address, as edges, queues, timers and
// its own Ref point to it; the container therefore holds it through a unique_ptr.
class Element {
  public:
    Element(Key k, Container* owner, const Override* ov)
        : key(std::move(k)), owner(owner), ov(ov), ref(this) {
        // Throwing here leaves no entry behind, since Container::element stores the element only
        // after construction.
        if (!key.def->make) throw StateError(key.def->name + " has no body in this build");
        behaviour = key.def->make(key.argument);
    }

    // A stale edge still counts as a dependent, so a source is not disposed while its watcher is
    // rebuilding.
    bool unused() const { return dependents.empty() && keepAlive == 0; }
    // Nested scopes share the root's build stack, so a cycle that crosses scopes can be reported
    // whole.
    Container& root() const {
        Container* c = owner;
        while (c->parent_) c = c->parent_;
        return *c;
    }
    void markDirty() {
        // The flag stays set until the next build, so a burst of changes queues the element once.
        if (dirty) return;
        dirty = true;
        owner->dirty_.push_back(this);
        owner->scheduleFlush();
    }
    void notifyChange();
    void build();

    void runDisposers() {
        // The list is emptied before the calls, so each disposer runs once and may register
        // another without disturbing the loop.
        auto fns = std::move(disposers);
        disposers.clear();
        for (auto& f : fns) f();
    }

    Key key;
    Container* owner;
    // Points into the owner's overrides_; null when the declaration's own build applies.
    const Override* ov;
    Ref ref;
    std::unique_ptr<Behaviour> behaviour;
    std::any value;
    // While set, reads rethrow it; the last value stays in `value`.
    std::exception_ptr error;
    bool built = false;
    bool dirty = false;
    bool building = false;
    bool changedInBuild = false;
    bool disposalQueued = false;
    int keepAlive = 0;
    int retryCount = 0;
    // One more than the deepest source watched, 0 with none; flush() sorts by it.
    int depth = 0;
    std::uint64_t builds = 0;
    std::optional<common::Clock::TimerId> retryTimer;
    // Replaced at each build, so work begun by an earlier build holds a flag that has turned
    // false.
    std::shared_ptr<bool> buildFlag = std::make_shared<bool>(false);
    // Set false before teardown begins; subscriptions, keep-alive links and retry timers hold it
    // weakly.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::vector<std::function<void()>> disposers;
    std::vector<EdgeRef> dependencies;  // edges this element's build made
    std::vector<EdgeRef> previous;      // the last build's, while building
    std::size_t previousNext = 0;       // where a rebuild watching in the same order finds the next
    std::vector<EdgeRef> dependents;    // edges out to watchers and listeners
};

namespace {

void RemoveEdge(std::vector<EdgeRef>& v, const Container::Edge* e) {
    std::erase_if(v, [e](const auto& p) { return p.get() == e; });
}

}  // namespace

// ---- Container ----

Container::Container(std::vector<Override> overrides, common::Clock* clock, Container* parent)
    : overrides_(std::move(overrides)),
      clock_(clock    ? clock
             : parent ? parent->clock_
                      : &common::systemClock()),
      parent_(parent) {}

Container::~Container() {
    *alive_ = false;
    if (flushTimer_) clock_->cancel(*flushTimer_);
    for (auto& [key, e] : elements_) {
        *e->alive = false;
        *e->buildFlag = false;
        if (e->retryTimer) clock_->cancel(*e->retryTimer);
        e->runDisposers();
        e->behaviour->unmount();
        // Edges into parents' states go with this scope.
        for (auto& d : e->dependencies) {
            // Edges between this container's own elements need no unlinking, as both ends are
            // destroyed together. The parent must still exist here.
            if (d->source->owner != this) {
                RemoveEdge(d->source->dependents, d.get());
                d->source->owner->scheduleDisposal(d->source);
            }
        }
    }
    elements_.clear();
}

const Override* Container::overrideFor(const Key& key) const {
    for (const auto& o : overrides_) {
        // The first match wins: a whole-family override listed ahead of one for argument 7 also
        // takes argument 7.
        if (o.def == key.def && (!o.argument || *o.argument == key.argument)) return &o;
    }
    return nullptr;
}

Element* Container::findExisting(const Key& key) const {
    for (const Container* c = this; c; c = c->parent_) {
        // Follows the same ownership rule as element() but creates nothing: the nearest scope that
        // overrides the key, else the root. A state in a parent is not seen past an overriding
        // scope.
        if (c->overrideFor(key) || !c->parent_) {
            auto it = c->elements_.find(key);
            return it == c->elements_.end() ? nullptr : it->second.get();
        }
    }
    return nullptr;
}

Element* Container::element(const Key& key) {
    Container* owner = this;
    while (owner->parent_ && !owner->overrideFor(key)) owner = owner->parent_;
    auto it = owner->elements_.find(key);
    if (it != owner->elements_.end()) return it->second.get();
    // The element is only created here; its first build waits for readElement.
    auto e = std::make_unique<Element>(key, owner, owner->overrideFor(key));
    Element* raw = e.get();
    owner->elements_.emplace(key, std::move(e));
    return raw;
}

bool Container::exists(const Key& key) const { return findExisting(key) != nullptr; }

std::uint64_t Container::buildCount(const Key& key) const {
    const Element* e = findExisting(key);
    return e ? e->builds : 0;
}

const std::any& Container::readAny(const Key& key) { return readElement(element(key)); }

const std::any& Container::readElement(Element* e) {
    Container* root = this;
    while (root->parent_) root = root->parent_;
    // An element still building is being read through its own watches. If a watches b and b
    // watches a, the stack holds a, b and the message ends "a -> b -> a".
    if (e->building) {
        std::string chain;
        auto it = std::find(root->buildStack_.begin(), root->buildStack_.end(), e);
        for (; it != root->buildStack_.end(); ++it) chain += (*it)->key.toString() + " -> ";
        throw CircularDependencyError("Circular dependency: " + chain + e->key.toString());
    }
    if (!e->built || e->dirty) e->build();
    // A read alone does not keep a state. The flush checks again, so a watch or listener attached
    // after this read saves it.
    if (e->unused()) e->owner->scheduleDisposal(e);
    // A failed state that is not dirty is not built again by reading; it rethrows the same error.
    if (e->error) std::rethrow_exception(e->error);
    return e->value;
}

std::shared_ptr<void> Container::notifierAny(const Key& key) {
    Element* e = element(key);
    if (!e->built) {
        // The notifier is wanted even when its state failed to build, so the error is dropped
        // here.
        try {
            readAny(key);
        } catch (...) {
        }
    }
    return e->behaviour->notifier();
}

common::Json Container::readJson(const Key& key) {
    const std::any& v = readAny(key);
    return element(key)->behaviour->toJson(v);
}

Subscription Container::listenAny(const Key& key, std::function<void()> changed) {
    Element* e = element(key);
    // Builds the state first, so the listener hears only later changes; an initial failure does
    // not prevent listening.
    try {
        readAny(key);
    } catch (...) {
    }
    return listenElement(e, std::move(changed), {});
}

Subscription Container::listenElement(Element* e, std::function<void()> changed,
                                      std::function<bool()> filter) {
    EdgeRef edge(new Edge);
    edge->source = e;
    edge->callback = std::move(changed);
    edge->filter = std::move(filter);
    e->dependents.push_back(edge);
    std::weak_ptr<bool> alive = e->alive;
    return Subscription([alive, e, raw = edge.get()] {
        // Closing after the element is gone does nothing: expired means destroyed, false means its
        // teardown has begun.
        if (alive.expired() || !*alive.lock()) return;
        RemoveEdge(e->dependents, raw);
        e->owner->scheduleDisposal(e);
    });
}

void Container::invalidate(const Key& key) {
    Element* e = findExisting(key);
    if (!e) return;
    // Disposers run at once, while the rebuild waits for a flush or the next read; that build
    // finds the list empty and does not repeat them.
    e->runDisposers();
    e->markDirty();
}

void Container::scheduleFlush() {
    if (flushTimer_) return;
    std::weak_ptr<bool> alive = alive_;
    flushTimer_ = clock_->schedule(Millis(0), [this, alive] {
        if (alive.expired()) return;
        // Cleared before flushing, so changes made during the flush can schedule another turn.
        flushTimer_.reset();
        flush();
    });
}

void Container::scheduleDisposal(Element* e) {
    // This only nominates; flush() decides. States that are not auto-disposed stay until the
    // container goes.
    if (!e->key.def->isAutoDispose || e->disposalQueued) return;
    e->disposalQueued = true;
    disposalCandidates_.push_back(e);
    scheduleFlush();
}

void Container::flush() {
    // Bounded: each pass rebuilds what the one before changed, and a graph is acyclic.
    for (int pass = 0; pass < 1000 && (!dirty_.empty() || !disposalCandidates_.empty()); ++pass) {
        // Elements marked dirty during this pass go into the fresh list and wait for the next one.
        auto dirty = std::exchange(dirty_, {});
        // Shallower elements come first, so sources precede the elements that watch them; equal
        // depths keep their queue order.
        std::stable_sort(dirty.begin(), dirty.end(),
                         [](Element* a, Element* b) { return a->depth < b->depth; });
        for (std::size_t i = 0; i < dirty.size(); ++i) {
            Element* e = dirty[i];
            // Only what someone follows is rebuilt now; the rest on its next read.
            if (e->dirty && !e->dependents.empty()) e->build();
        }
        // What stayed dirty is rebuilt on its next read; forget it here.
        auto candidates = std::exchange(disposalCandidates_, {});
        // Flags are cleared before any disposal, so disposing a watcher can nominate its sources
        // for the next pass.
        for (Element* e : candidates) e->disposalQueued = false;
        for (Element* e : candidates) {
            auto it = elements_.find(e->key);
            if (it != elements_.end() && it->second.get() == e && e->unused()) disposeElement(e);
        }
    }
}

// The flags fall first, so a disposer that closes a subscription to this element finds it gone and
// does not queue it again.
void Container::disposeElement(Element* e) {
    *e->alive = false;
    *e->buildFlag = false;
    if (e->retryTimer) clock_->cancel(*e->retryTimer);
    e->runDisposers();
    e->behaviour->unmount();
    for (auto& d : e->dependencies) {
        RemoveEdge(d->source->dependents, d.get());
        d->source->owner->scheduleDisposal(d->source);
    }
    e->dependencies.clear();
    // Both queues hold raw pointers, so the element must leave them before it is freed.
    std::erase(dirty_, e);
    std::erase(disposalCandidates_, e);
    // Copied because erasing destroys the element, and its own key with it, while the argument is
    // still in use.
    Key key = e->key;
    elements_.erase(key);
}

// ---- Building ----

void Element::notifyChange() {
    // A copy, since a listener may add or close listeners while being called. The copy also keeps
    // an edge's callback alive if it closes itself.
    auto edges = dependents;
    for (auto& edge : edges) {
        // This target is rebuilding and has not read the source again yet; it will see the new
        // state if it does.
        if (edge->stale) continue;
        // An error skips the filter, as there is no value to project. Watchers are marked dirty by
        // it; listeners are not called.
        if (edge->filter && !error && !edge->filter()) continue;
        if (edge->target) {
            edge->target->markDirty();
        } else if (!error && edge->callback) {
            edge->callback();
        }
    }
}

void Element::build() {
    auto& stack = root().buildStack_;
    // This build takes the place of the pending retry, which would otherwise build a second time.
    if (retryTimer) {
        owner->clock().cancel(*retryTimer);
        retryTimer.reset();
    }
    runDisposers();
    *buildFlag = false;
    buildFlag = std::make_shared<bool>(true);
    // The last build's edges stay in their sources' lists, silent, for this build to take up
    // again: a rebuild that watches what it watched before makes and unlinks nothing.
    previous.swap(dependencies);
    dependencies.clear();
    for (auto& d : previous) d->stale = true;
    previousNext = 0;
    depth = 0;
    ++builds;
    // Cleared before the body runs, so an invalidation during the build counts and asks for
    // another.
    dirty = false;
    changedInBuild = false;
    building = true;
    stack.push_back(this);
    try {
        behaviour->build(ref, ov ? &ov->build : nullptr);
    } catch (...) {
        // A thrown error becomes the element's state instead of leaving build(), so the stack is
        // always popped below.
        error = std::current_exception();
        changedInBuild = true;
    }
    stack.pop_back();
    building = false;
    built = true;
    // Edges not taken up again are dropped. If the last build watched a and b and this one only a,
    // a's slot is null and b is unlinked and queued for disposal.
    for (auto& d : previous) {
        if (!d) continue;
        RemoveEdge(d->source->dependents, d.get());
        d->source->owner->scheduleDisposal(d->source);
    }
    previous.clear();
    // Announced only after `building` is false; a listener reading this state earlier would get a
    // circular dependency error.
    if (changedInBuild) notifyChange();
}

// ---- Ref ----

const std::any& Ref::watchAny(const Key& key, std::function<bool()> filter) {
    Container& c = container();
    // An edge of the last build to the same state is taken up again where it stands.
    EdgeRef edge;
    auto& previous = e_->previous;
    // Searched from where the last match stood: a rebuild usually watches in the same order, so
    // this is one comparison a watch rather than a scan.
    for (std::size_t i = 0, n = previous.size(); i < n; ++i) {
        // With three edges and the last match at 1, the search goes 2, 0, 1. The modulo also wraps
        // a start equal to n.
        const std::size_t at = (e_->previousNext + i) % n;
        if (previous[at] && previous[at]->source->key == key) {
            edge = std::move(previous[at]);
            e_->previousNext = at + 1;
            break;
        }
    }
    // A reused edge is already in the source's dependents and must not be added twice.
    const bool linked = static_cast<bool>(edge);
    if (!edge) {
        edge = EdgeRef(new Container::Edge);
        edge->source = c.element(key);
        edge->target = e_;
        edge->stale = true;
    }
    Element* source = edge->source;
    // The old filter compares with what the last build saw, so it is replaced even on a reused
    // edge.
    edge->filter = std::move(filter);
    // Heard only once the read is done, as a new edge would be.
    auto attach = [&] {
        edge->stale = false;
        if (!linked) source->dependents.push_back(edge);
        e_->dependencies.push_back(edge);
    };
    try {
        const std::any& v = c.readElement(source);
        attach();
        e_->depth = std::max(e_->depth, source->depth + 1);
        return v;
    } catch (const CircularDependencyError&) {
        // A cycle keeps no edge. A reused one has already left `previous`, so build() would not
        // unlink it; that is done here.
        if (linked) {
            RemoveEdge(source->dependents, edge.get());
            source->owner->scheduleDisposal(source);
        }
        throw;
    } catch (const ProviderException&) {
        // Attached despite the failure, so the source's recovery rebuilds this element. The
        // exception passes on unwrapped and keeps its first cause.
        attach();
        throw;
    } catch (const std::exception& ex) {
        attach();
        // Forwarded: this provider's own retry does not repeat another's failure.
        throw ProviderException(std::current_exception(), ex.what());
    }
}

void Ref::setValue(std::any value) {
    // Decided before the old value is overwritten. A first value, or one that ends an error, is
    // announced without asking the behaviour.
    const bool notify =
        e_->error || !e_->value.has_value() || e_->behaviour->updateShouldNotify(e_->value, value);
    e_->value = std::move(value);
    e_->error = nullptr;
    if (!notify) return;
    if (e_->building) {
        // Several changes within one build are announced once, at its end.
        e_->changedInBuild = true;
    } else {
        e_->notifyChange();
    }
}

void Ref::setError(std::exception_ptr error) {
    e_->error = std::move(error);
    if (e_->building) {
        e_->changedInBuild = true;
    } else {
        e_->notifyChange();
    }
}

bool Ref::retryAfter(std::exception_ptr error) {
    const RetryPolicy& policy = e_->key.def->retry;
    // The policy sees the count before it rises, so the first failure passes 0.
    const auto delay = policy ? policy(e_->retryCount, error) : defaultRetry(e_->retryCount, error);
    if (!delay) return false;
    ++e_->retryCount;
    Element* e = e_;
    std::weak_ptr<bool> alive = e->alive;
    e->retryTimer = container().clock().schedule(*delay, [e, alive] {
        if (alive.expired() || !*alive.lock()) return;
        // Cleared first, or build() would cancel a timer that has already fired.
        e->retryTimer.reset();
        e->build();
    });
    return true;
}

void Ref::resetRetries() { e_->retryCount = 0; }

void Ref::onDispose(std::function<void()> fn) { e_->disposers.push_back(std::move(fn)); }

KeepAliveLink Ref::keepAlive() {
    // Links are counted and outlast rebuilds; the state is held until each one is closed.
    ++e_->keepAlive;
    std::weak_ptr<bool> alive = e_->alive;
    Element* e = e_;
    return KeepAliveLink([e, alive] {
        if (alive.expired() || !*alive.lock()) return;
        --e->keepAlive;
        if (e->unused()) e->owner->scheduleDisposal(e);
    });
}

void Ref::invalidateSelf() { e_->owner->invalidate(e_->key); }

bool Ref::mounted() const { return *e_->buildFlag; }

// A copy taken during a build turns false when the next build starts or the element goes, and may
// outlive the element.
std::shared_ptr<bool> Ref::mountedFlag() const { return e_->buildFlag; }

const Argument& Ref::argument() const { return e_->key.argument; }

// The owning scope, not the one that asked: a provider owned by the root does not see a nested
// scope's overrides in its own watches.
Container& Ref::container() const { return *e_->owner; }

}  // namespace app::providers
