#pragma once
// The desktop shell as the areas and the command table see it: page calls
// and their answers, events to the windows, the windows themselves, the main
// loop, the program's folders and the state registry. The shell (src/shell)
// implements it; declaring it here keeps every area below the shell, so an
// area never needs the GTK form or the start-up to build or to be tested.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace pallwick {

// A command asked for a state that is not registered: the store, say, when
// it could not be opened. The command table answers the call with this text
// instead of letting the process end.
class StateMissing : public std::runtime_error {
public:
    explicit StateMissing(const std::string& type_name);
};

// A value already written as JSON text: a long answer written straight
// from the store's rows (records::TextWriter) is never held as values.
struct JsonText {
    std::string text;
};

// Settles one page call exactly once; later calls are ignored.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(std::string error) = 0;
    // The page's answer takes the text as it stands; a responder that
    // hands on values reads it back into one.
    virtual void resolve_text(JsonText value) {
        Json v = Json::parse(value.text, nullptr, false);
        if (v.is_discarded())
            reject("Die Antwort ist kein gültiges JSON");
        else
            resolve(std::move(v));
    }
};
using ResponderPtr = std::shared_ptr<Responder>;

// One call from a page to a program command.
struct Invocation {
    std::string command;
    Json args;             // always an object
    std::string window;    // label of the calling window
    ResponderPtr responder;
};

// Answers whether it knew the command. An unknown one is rejected by the
// shell with "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

struct WindowSpec {
    std::string label;
    std::string route;  // path on our scheme, e.g. "/chat-window"
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool center = true;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };
struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Host {
public:
    virtual ~Host() = default;

    virtual std::string identifier() const = 0;

    // --- events: any thread; every window gets them in emission order.
    // Names outside [A-Za-z0-9-/:_] are dropped silently.
    virtual Result<void> emit(std::string_view event, std::optional<Json> payload) = 0;

    // --- windows: any thread; carried out on the main thread.
    virtual bool window_exists(std::string_view label) = 0;
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    // Builds the window and registers `on_event` for it in the same
    // main-thread step, so that not even a window closed at once can end
    // unseen by its handler.
    virtual Result<void> create_window(const WindowSpec& spec, WindowEventHandler on_event) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> close_window(std::string_view label) = 0;
    virtual void on_window_event(std::string_view label, WindowEventHandler h) = 0;

    // --- main loop ---
    virtual void run_on_main(std::function<void()> fn) = 0;  // queued, any thread
    virtual void exit(int code) = 0;                          // any thread
    virtual void restart() = 0;                               // re-exec in place
    // A modal error message that waits until the user closes it; for
    // failures that end the program after the display is up. Without a
    // display there is no one to tell, and it returns at once.
    virtual void show_error_dialog(const std::string& title, const std::string& message) {
        (void)title;
        (void)message;
    }

    // --- paths ---
    virtual Result<std::filesystem::path> data_dir() const = 0;
    virtual Result<std::filesystem::path> cache_dir() const = 0;
    virtual Result<std::filesystem::path> executable_path() const = 0;

    // --- state registry: one object per type, looked up by type ---
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(states_mutex_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
        if (!inserted) fatal_already_managed(typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // A state that is not registered throws StateMissing, which fails the
    // command that asked (CommandTable) and nothing else.
    template <class T>
    std::shared_ptr<T> state() const {
        auto s = try_state<T>();
        if (!s) throw StateMissing(typeid(T).name());
        return s;
    }

protected:
    [[noreturn]] static void fatal_already_managed(const char* mangled);

private:
    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Event names that may travel between windows.
bool valid_event_name(std::string_view name);

// Readable C++ type name for messages.
std::string demangle(const char* mangled);

}  // namespace pallwick
