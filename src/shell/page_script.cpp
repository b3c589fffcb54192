/*
 * Makes the JavaScript placed in a window's page and the random key it carries. page_script()
 * fills a fixed template with the label, the leader flag and the key. In the page, invoke() sends
 * a command as JSON text with the key over the message channel and unpacks the JSON answer;
 * listen(), unlisten() and emit() are built on it. The other way, the program calls
 * __pallwick_receive with events and __pallwick_leader with a changed flag.
 */
#include "page_script.hpp"

#include <pallwick/json.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace pallwick::shell {

// Four draws of 32 bits give 32 hex digits. The zero padding keeps each draw at eight digits, so
// 255 becomes 000000ff; without it, draws of different lengths could run together into the same
// text, as 1 and 23 or 12 and 3 do.
std::string new_page_key() {
    std::random_device random;  // the kernel's random source
    std::string key;
    for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
    return key;
}

namespace {

// The three placeholders stand as bare values, so what replaces them has to be a complete literal.
// The script leaves at once if it ran before in this document or finds no message channel.
// listen() stores the handler before it asks the program, so an event that arrives ahead of the
// answer is not lost, and takes it out again if the request fails. receive() checks each listener
// again before calling it, so one removed by an earlier handler in the same round is skipped.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__PALLWICK__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pallwick;
  if (!channel) return;
  const label = @LABEL@;
  let leader = @LEADER@;
  // Proves that a call comes from this script, which only the main frame
  // gets; it stays in this closure, never on window.
  const key = @KEY@;

  function errorText(e) {
    return String(e && e.message !== undefined ? e.message : e);
  }

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key: key });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve(channel.postMessage(text)).then(function (answer) {
      const reply = JSON.parse(answer);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, function (e) {
      throw errorText(e);
    });
  }

  const listeners = new Map();
  let nextHandler = 1;

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke('shell:event.unlisten', { event: event, handler: id }).then(function () {}, function () {});
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextHandler++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke('shell:event.listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  function emit(event, payload) {
    return invoke('shell:event.emit', { event: event, payload: payload === undefined ? null : payload })
      .then(function () {});
  }

  const leaderCallbacks = new Set();
  function onLeaderChange(cb) {
    leaderCallbacks.add(cb);
    return function () { leaderCallbacks.delete(cb); };
  }

  // A run of events as one JSON text: [[event, payload], ...], in order.
  function receive(eventsText) {
    let events;
    try {
      events = JSON.parse(eventsText);
    } catch (e) {
      return;
    }
    for (const [event, payload] of events) {
      // A copy: handlers may subscribe or unsubscribe while we go through them.
      for (const [id, l] of Array.from(listeners)) {
        if (l.event !== event || !listeners.has(id)) continue;
        try {
          l.handler({ event: event, id: id, payload: payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  function setLeader(flagText) {
    const flag = flagText === 'true';
    if (flag === leader) return;
    leader = flag;
    for (const cb of Array.from(leaderCallbacks)) {
      try {
        cb(leader);
      } catch (e) {
        console.error(e);
      }
    }
  }

  function fixed(value, enumerable) {
    return { value: value, writable: false, enumerable: enumerable, configurable: false };
  }
  Object.defineProperty(window, '__pallwick_receive', fixed(receive, false));
  Object.defineProperty(window, '__pallwick_leader', fixed(setLeader, false));
  Object.defineProperty(window, '__PALLWICK__', fixed(Object.freeze({
    label: label,
    invoke: invoke,
    listen: listen,
    emit: emit,
    isLeader: function () { return leader; },
    onLeaderChange: onLeaderChange,
  }), true));

  // The window's first screen is its first paint that shows content, not
  // its bare background; the program's own start-up work waits for it.
  const paintTypes = typeof PerformanceObserver === 'function' && PerformanceObserver.supportedEntryTypes;
  if (paintTypes && paintTypes.indexOf('paint') >= 0) {
    const painted = new PerformanceObserver(function (list) {
      if (list.getEntriesByName('first-contentful-paint').length === 0) return;
      painted.disconnect();
      invoke('shell:page.painted', {}).catch(function () {});
    });
    painted.observe({ type: 'paint', buffered: true });
  }

  // A link that opens in a new window goes to the system's default program.
  document.addEventListener('click', function (e) {
    let node = e.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    const link = node && node.closest ? node.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (typeof href !== 'string' || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    invoke('shell:link.open', { url: href }).catch(function (err) {
      console.error('Link konnte nicht geöffnet werden:', err);
    });
  }, true);
})();
)JS";

// Replaces the first match only and leaves the text as it is when there is none.
void replace_once(std::string& s, std::string_view what, const std::string& with) {
    auto pos = s.find(what);
    if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

// dump() adds the quotes and escapes, so a label a"b goes in as "a\"b". Invalid UTF-8 is replaced
// rather than making dump() throw.
std::string page_script(std::string_view label, bool leader, std::string_view key) {
    std::string script(kScript);
    // ASCII-only JSON is a valid script literal whatever the label holds.
    replace_once(script, "@LABEL@", Json(std::string(label)).dump(-1, ' ', true, Json::error_handler_t::replace));
    // A bare boolean here, while later changes reach setLeader() as text.
    replace_once(script, "@LEADER@", leader ? "true" : "false");
    // The returned text holds the key in plain form, so it should go nowhere but into the script
    // for its own view.
    replace_once(script, "@KEY@", Json(std::string(key)).dump(-1, ' ', true, Json::error_handler_t::replace));
    return script;
}

}  // namespace pallwick::shell
