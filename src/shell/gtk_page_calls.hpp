#pragma once
// Calls from a window's page: who may send them, the shell's own commands,
// the program's commands (held back until setup has finished), and the
// answer through the engine's reply object.
#include "app.hpp"
#include "bridge.hpp"
#include "gtk_app.hpp"
#include "gtk_main_queue.hpp"
#include "gtk_windows.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

namespace pallwick::shell {

class PageCalls {
public:
    // `config` and `host` outlive this.
    PageCalls(std::shared_ptr<MainQueue> queue, const AppConfig& config, ShellHost& host);

    void set_handler(CommandHandler h) { handler_ = std::move(h); }

    // One message from the page in `w`; it is always answered, now or later.
    void receive(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);

    // Setup has returned: the calls held so far are served, and every later
    // one at once.
    void start_serving();

private:
    void serve(Invocation& invocation);
    void hold(Invocation invocation);

    std::shared_ptr<MainQueue> queue_;
    const AppConfig& config_;
    ShellHost& host_;
    CommandHandler handler_;
    // Main thread only.
    bool serving_ = false;
    std::vector<Invocation> held_;  // page calls that came before that
};

}  // namespace pallwick::shell
