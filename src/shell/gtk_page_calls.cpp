#include "gtk_page_calls.hpp"

#include "access.hpp"
#include "scheme.hpp"

#include <atomic>

namespace pallwick::shell {

namespace {

// Settles one page call through WebKit's reply object, on the main thread.
// The engine's objects are let go in the same main-loop job that answers,
// so that whichever thread drops the last reference posts nothing more.
class PageResponder final : public Responder {
public:
    PageResponder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
        : queue_(std::move(queue)), held_{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))} {}

    ~PageResponder() override {
        // Only a call that was never answered still holds them.
        if (settled_.load()) return;
        if (queue_->on_main())
            held_.release();
        else
            queue_->post([held = held_] { held.release(); });  // after the loop ended the process is going anyway
    }

    void resolve(Json value) override { settle(encode_reply(Result<Json>(std::move(value)))); }
    void resolve_text(JsonText value) override { settle(encode_reply(std::move(value))); }
    void reject(std::string error) override { settle(encode_reply(Result<Json>(err(std::move(error))))); }

private:
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        void send(const std::string& text) const {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            release();
        }
        void release() const {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    };

    void settle(std::string text) {
        if (settled_.exchange(true)) return;
        // An answer given on the main thread still waits behind events
        // queued before it.
        if (queue_->on_main() && queue_->idle()) {
            held_.send(text);
            return;
        }
        queue_->post([held = held_, text = std::move(text)] { held.send(text); });
    }

    std::shared_ptr<MainQueue> queue_;
    const Held held_;
    std::atomic<bool> settled_{false};
};

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A page that keeps calling while a failure dialog waits for the user
// must not grow the list without end.
constexpr std::size_t kMaxHeldCalls = 1000;

}  // namespace

PageCalls::PageCalls(std::shared_ptr<MainQueue> queue, const AppConfig& config, ShellHost& host)
    : queue_(std::move(queue)), config_(config), host_(host) {}

void PageCalls::receive(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto responder = std::make_shared<PageResponder>(queue_, reply, jsc_value_get_context(value));
    // Only a page of our own scheme may talk to the native side; frames
    // are excluded by the page's policy and by injecting into the top
    // frame only.
    if (!is_page_uri(current_uri(w.view), config_.scheme)) {
        responder->reject("messages are only accepted from the program's own page");
        return;
    }
    if (!jsc_value_is_string(value)) {
        responder->reject("invalid page message: not a text");
        return;
    }
    char* text = jsc_value_to_string(value);
    auto call = parse_page_message(text ? text : "");
    g_free(text);
    if (!call.ok()) {
        responder->reject(call.error());
        return;
    }
    // The engine does not say which frame sent a message; the key does.
    if (!same_key(call->key, w.page_key)) {
        responder->reject("messages are only accepted from the main frame of the program's own page");
        return;
    }
    if (is_shell_command(call->command)) {
        auto allowed = check_access(config_.access_rules, w.label, call->command);
        if (!allowed.ok()) {
            responder->reject(allowed.error());
            return;
        }
        if (call->command == kPagePainted) {
            host_.page_painted(w.label);
            responder->resolve(Json(nullptr));
            return;
        }
        auto r = run_shell_command(call->command, call->args, w.subscriptions, host_);
        if (r.ok())
            responder->resolve(std::move(r).value());
        else
            responder->reject(r.error());
        return;
    }
    Invocation invocation{call->command, std::move(call->args), w.label, responder};
    // The page loads while setup still runs (a failure dialog runs the
    // loop): its calls wait until the states they need are registered,
    // and a start that fails never serves them.
    if (!serving_) {
        hold(std::move(invocation));
        return;
    }
    serve(invocation);
}

void PageCalls::start_serving() {
    serving_ = true;
    auto held = std::move(held_);
    held_.clear();
    for (auto& invocation : held) serve(invocation);
}

void PageCalls::serve(Invocation& invocation) {
    bool handled = handler_ && handler_(invocation);
    if (!handled) invocation.responder->reject("Command " + invocation.command + " not found");
}

void PageCalls::hold(Invocation invocation) {
    if (held_.size() >= kMaxHeldCalls) {
        invocation.responder->reject("Pallwick ist noch nicht bereit: der Start ist nicht abgeschlossen");
        return;
    }
    held_.push_back(std::move(invocation));
}

}  // namespace pallwick::shell
