/*
 * Runs SQL against a MySQL server over TCP and lends connections out of a shared pool. A caller
 * takes a PooledConnection, which reuses an idle connection or opens one, and its destructor hands
 * the connection back. query uses the text protocol and execute the binary one with bound
 * parameters; both turn the answer into Row objects whose getters check type and range. Code that
 * enters the client library first holds an InsideClient, so that end_client_calls can stop new
 * entries, wake waiting sockets and wait until the count is zero. Connecting is bounded by a
 * per-thread AttemptLimit that wait_for_socket reads.
 */
#include "knowledge/mysql_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace pallwick::knowledge {

namespace {

// Every call into the client library passes this gate. At the orderly end of
// the process the gate wakes every wait on a server and holds the exit until
// no thread is inside the library any more, so that the library's own
// exit-time clean-up never runs under a thread that still uses it; a call
// that comes later fails without entering. Never destroyed: threads may
// still pass it while static objects are torn down.
struct ClientGate {
    std::mutex mutex;
    std::condition_variable idle;
    // Counts live InsideClient objects, not threads: a failed open_until closes its Handle while
    // still inside, so one thread can take it from 1 to 2 and back.
    int inside = 0;
    bool ended = false;
    // Nobody reads this descriptor, so after the one write it stays readable and ends later waits
    // as well as those already running.
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Handles that came back after the end; kept, not closed, as the
    // library may already be torn down.
    std::vector<MYSQL*> left;
};


ClientGate& gate() {
    static ClientGate* g = new ClientGate;
    return *g;
}

void leave_handle(MYSQL* mysql) {
    std::lock_guard lock(gate().mutex);
    gate().left.push_back(mysql);
}

// The object must outlive the library calls it covers, and its bool must be tested before the
// first of them. The mutex is held only while entering and leaving, so calls on different
// connections still run in parallel.
class InsideClient {
public:
    InsideClient() {
        std::lock_guard lock(gate().mutex);
        entered_ = !gate().ended;
        if (entered_) ++gate().inside;
    }
    ~InsideClient() {
        if (!entered_) return;
        std::lock_guard lock(gate().mutex);
        // Only the last one out wakes end_client_calls. The count changes under the mutex, so the
        // waiter cannot miss the step to zero.
        if (--gate().inside == 0) gate().idle.notify_all();
    }
    InsideClient(const InsideClient&) = delete;
    InsideClient& operator=(const InsideClient&) = delete;
    explicit operator bool() const { return entered_; }

private:
    bool entered_ = false;
};

constexpr const char* kClientEnded = "MySQL-Client ist beendet";

// What the current thread's connection attempt may still wait for; set only
// while Connection::open runs.
struct AttemptLimit {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool ran_out = false;
};
// Per thread, so that attempts running side by side keep their own deadlines. Null outside an
// attempt, which is how wait_for_socket knows that a query may wait without limit.
thread_local AttemptLimit* current_attempt = nullptr;

// The library waits for its socket through here. While connecting, the
// connect time-out and the caller's deadline both apply; afterwards a wait
// has no limit (the library is handed a nominal read time-out only so that
// its reads come through here). Either way the gate's wake ends it.
int wait_for_socket(my_socket fd, my_bool is_read, int library_timeout_ms) {
    int limit_ms = -1;
    std::optional<std::chrono::steady_clock::time_point> until;
    if (current_attempt) {
        if (library_timeout_ms >= 0)
            until = std::chrono::steady_clock::now() + std::chrono::milliseconds(library_timeout_ms);
        if (current_attempt->deadline && (!until || *current_attempt->deadline < *until))
            until = current_attempt->deadline;
    }
    for (;;) {
        // Worked out anew on each pass, so a signal that interrupts poll does not restart the full
        // time.
        if (until) {
            // Rounded up so that poll does not wake just before the limit: 0.4 ms left becomes 1,
            // where rounding down would give 0 and the deadline test below could still find time
            // left. A limit already past is clamped to 0, which makes poll look once without
            // waiting.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            limit_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
        }
        pollfd fds[2] = {{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0}, {gate().wake_fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, limit_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // Tested before the socket, so a server that keeps sending cannot hold up the exit.
        if (fds[1].revents != 0) return 0;  // the process is ending
        // Any event counts, including an error or hang-up; the library then meets the failure in
        // its own read or write.
        if (fds[0].revents != 0) return 1;
        // Marks only the caller's deadline. If the library's 10 s end first under a deadline of 30
        // s, ran_out stays false and the attempt comes back as an error instead of an empty
        // optional.
        if (current_attempt && current_attempt->deadline &&
            std::chrono::steady_clock::now() >= *current_attempt->deadline)
            current_attempt->ran_out = true;
        return 0;
    }
}

// Must not be called by a thread that itself holds an InsideClient, because the count it waits for
// would then never reach zero.
void end_client_calls() {
    ClientGate& g = gate();
    std::unique_lock lock(g.mutex);
    // Set before the wake and the wait, so no newcomer can enter and the count can only fall. The
    // wait releases the mutex, which the leaving threads need.
    g.ended = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(g.wake_fd, &one, sizeof one);
    g.idle.wait(lock, [&] { return g.inside == 0; });
}

// mysql_init is not safe for concurrent first use; initialise the library
// once before any thread opens a connection. The gate's end is registered
// after the library's own exit handlers, so it runs before them.
void ensure_library() {
    // A function-local static makes threads that arrive together wait until the first has finished
    // the initialisation.
    static const int rc = [] {
        const int r = mysql_library_init(0, nullptr, nullptr);
        std::atexit(end_client_calls);
        return r;
    }();
    (void)rc;
}

// Covers the TCP connect, the server's greeting and the log-in.
constexpr unsigned int kConnectTimeoutSeconds = 10;
// Nominal only: wait_for_socket gives reads and writes no limit.
constexpr unsigned int kNominalIoTimeoutSeconds = 24 * 3600;

// The four shapes in which column values are kept. Both protocols choose by kind_of, so a column
// gives the same alternative of Value from query and from execute.
enum class Kind { Integer, Real, Temporal, Bytes };

Kind kind_of(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return Kind::Integer;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            return Kind::Real;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2:
            return Kind::Temporal;
        // Texts, blobs and types not listed above, such as a plain TIME, are handed on as the
        // bytes the server sent.
        default:
            return Kind::Bytes;
    }
}

bool is_unsigned(const MYSQL_FIELD& f) { return (f.flags & UNSIGNED_FLAG) != 0; }

// Values of the text protocol arrive as text; give them the same shape as
// the binary protocol's so that rows read alike either way.
Result<Value> value_from_text(const MYSQL_FIELD& f, std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    switch (kind_of(f)) {
        case Kind::Integer:
            if (is_unsigned(f)) {
                std::uint64_t u = 0;
                if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return Value(u);
            } else {
                std::int64_t s = 0;
                if (auto [p, ec] = std::from_chars(first, last, s); ec == std::errc() && p == last) return Value(s);
            }
            break;
        case Kind::Real: {
            double d = 0;
            if (auto [p, ec] = std::from_chars(first, last, d); ec == std::errc() && p == last) return Value(d);
            break;
        }
        case Kind::Temporal: {
            DateTime t;
            // sscanf needs a terminating zero, which a string_view does not promise.
            const std::string s(text);
            const int n = std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &t.year, &t.month, &t.day, &t.hour,
                                      &t.minute, &t.second);
            // Three fields are a plain date, six a date with time. "2024-05-07 10:20" gives five
            // and is refused; a fraction after the seconds is ignored.
            if (n == 3 || n == 6) return Value(t);
            break;
        }
        case Kind::Bytes:
            return Value(std::string(text));
    }
    return err(fmt::format("Spalte `{}`: unerwarteter Wert vom Server", f.name));
}

// Leaves out the fraction of a second, as the text path does.
DateTime from_mysql_time(const MYSQL_TIME& t) {
    return DateTime{static_cast<int>(t.year),  static_cast<int>(t.month),  static_cast<int>(t.day),
                    static_cast<int>(t.hour),  static_cast<int>(t.minute), static_cast<int>(t.second)};
}

// The names are copied because the field array belongs to the result, which is freed before the
// rows are used. All rows of one result share the single list.
std::shared_ptr<const std::vector<std::string>> column_names(MYSQL_FIELD* fields, unsigned count) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (unsigned i = 0; i < count; ++i) names->emplace_back(fields[i].name);
    return names;
}

// In execute the statement is declared after InsideClient and therefore closed before it, while
// the gate still counts the thread.
struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFree {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

// ---------------------------------------------------------------- Row

std::string Row::column(std::size_t i) const {
    // Without a name the position stands in, so an error message can still point at the column.
    if (names_ && i < names_->size()) return (*names_)[i];
    return std::to_string(i);
}

// Picks the message for a getter that found nothing usable. The index has to be tested first,
// because the later checks read values_[i].
Error Row::fail(std::size_t i, std::string_view what) const {
    if (i >= values_.size()) return err(fmt::format("Spalte {} fehlt im Ergebnis", i));
    if (std::holds_alternative<std::monostate>(values_[i])) return err(fmt::format("Spalte `{}` ist NULL", column(i)));
    return err(fmt::format("Spalte `{}` lässt sich nicht als {} lesen", column(i), what));
}

Result<std::int64_t> Row::i64(std::size_t i) const {
    if (i < values_.size()) {
        if (auto* s = std::get_if<std::int64_t>(&values_[i])) return *s;
        // Unsigned columns are accepted as long as the value fits: 9223372036854775807 passes, one
        // more is an error instead of turning negative.
        if (auto* u = std::get_if<std::uint64_t>(&values_[i]);
            u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
    }
    return fail(i, "i64");
}

Result<std::int32_t> Row::i32(std::size_t i) const {
    auto wide = i64(i);
    if (wide.ok() && *wide >= std::numeric_limits<std::int32_t>::min() &&
        *wide <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(*wide);
    // Replaces the error of i64, so a value such as 3000000000 is reported as unreadable as i32. A
    // NULL or missing column still gets its own message from fail.
    return fail(i, "i32");
}

// Integers are accepted too; beyond 2^53 the conversion may round them.
Result<double> Row::f64(std::size_t i) const {
    if (i < values_.size()) {
        if (auto* d = std::get_if<double>(&values_[i])) return *d;
        if (auto* s = std::get_if<std::int64_t>(&values_[i])) return static_cast<double>(*s);
        if (auto* u = std::get_if<std::uint64_t>(&values_[i])) return static_cast<double>(*u);
    }
    return fail(i, "f64");
}

Result<std::string> Row::text(std::size_t i) const {
    if (i < values_.size())
        if (auto* s = std::get_if<std::string>(&values_[i])) return *s;
    return fail(i, "Text");
}

// NULL becomes a successful empty optional. A missing column or another type remains an error,
// since text decides those.
Result<std::optional<std::string>> Row::opt_text(std::size_t i) const {
    if (i < values_.size() && std::holds_alternative<std::monostate>(values_[i]))
        return std::optional<std::string>();
    auto t = text(i);
    if (!t.ok()) return std::move(t).take_error();
    return std::optional<std::string>(std::move(t).value());
}

Result<std::string> Row::datetime(std::size_t i) const {
    // Month or day 0 is refused, which covers MySQL's zero date 0000-00-00.
    if (i < values_.size())
        if (auto* t = std::get_if<DateTime>(&values_[i]); t && t->month != 0 && t->day != 0)
            return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour,
                               t->minute, t->second);
    return fail(i, "Datum und Uhrzeit");
}

// ---------------------------------------------------------------- Connection

struct Connection::Handle {
    MYSQL* mysql = nullptr;
    ~Handle() {
        if (!mysql) return;
        // Closing is itself a library call and needs its own entry. When the gate ends while a
        // thread is still inside, this nested entry fails and the handle is set aside.
        if (InsideClient inside; inside)
            mysql_close(mysql);
        else
            leave_handle(mysql);  // past the gate's end the process is going
    }
};

Connection::Connection(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// Defined here because the unique_ptr can delete Handle only where the type is complete.
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const MysqlConfig& config) {
    // Without a deadline only the connector's own time-out ends the attempt,
    // and that comes back as its error.
    auto opened = open_until(config, std::nullopt);
    // The optional is never empty here: without a deadline wait_for_socket does not set ran_out.
    return std::move(*opened);
}

// Three outcomes: an empty optional when the caller's deadline ended the attempt, an error for any
// other failure, or an open connection.
std::optional<Result<std::unique_ptr<Connection>>> Connection::open_until(
    const MysqlConfig& config, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Opened = Result<std::unique_ptr<Connection>>;
    // Declared before the handle, so that on an early return the handle is closed first and the
    // thread is still counted meanwhile.
    InsideClient inside;
    if (!inside) return Opened(err(kClientEnded));
    ensure_library();
    auto h = std::make_unique<Handle>();
    h->mysql = mysql_init(nullptr);
    if (!h->mysql) return Opened(err("MySQL-Client konnte nicht angelegt werden (kein Speicher)"));
    // Without this the connector would use the Unix socket for the host name "localhost" and
    // ignore the port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(h->mysql, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned int connect_timeout = kConnectTimeoutSeconds;
    mysql_optionsv(h->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    unsigned int io_timeout = kNominalIoTimeoutSeconds;
    mysql_optionsv(h->mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(h->mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    // mysql_optionsv takes variadic arguments, so the compiler checks the callback's signature
    // only through this typed pointer.
    int (*wait)(my_socket, my_bool, int) = wait_for_socket;
    mysql_optionsv(h->mysql, MARIADB_OPT_IO_WAIT, wait);
    mysql_optionsv(h->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    AttemptLimit limit{deadline};
    current_attempt = &limit;
    const bool connected = mysql_real_connect(h->mysql, config.host.c_str(), config.user.c_str(),
                                              config.password.c_str(), config.database.c_str(), config.port,
                                              nullptr, 0) != nullptr;
    // Has to happen before any return: the limit lives on this stack frame, and a later query on
    // this thread would otherwise wait under a dead deadline.
    current_attempt = nullptr;
    if (!connected) {
        // Looked at before the library's error, which would only report some connection failure.
        if (limit.ran_out) return std::nullopt;
        return Opened(err(mysql_error(h->mysql)));
    }
    // The connector leaves its socket inheritable; no program we start may
    // keep a copy of the server connection.
    const int fd = mysql_get_socket(h->mysql);
    // The present flags are read first so that only the close-on-exec bit changes.
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return Opened(std::unique_ptr<Connection>(new Connection(std::move(h))));
}

std::optional<std::uint64_t> Connection::last_insert_id() const {
    // The library reports 0 when the statement generated no id.
    if (last_insert_id_ == 0) return std::nullopt;
    return last_insert_id_;
}

Result<std::vector<Row>> Connection::query(std::string_view sql) {
    InsideClient inside;
    if (!inside) return err(kClientEnded);
    MYSQL* m = h_->mysql;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return err(mysql_error(m));
    // Read straight after the statement, before the result is fetched. A statement that fails
    // returns earlier and leaves the former id in place.
    last_insert_id_ = mysql_insert_id(m);
    std::unique_ptr<MYSQL_RES, ResultFree> res(mysql_store_result(m));
    std::vector<Row> rows;
    // No result means one of two things: a statement without columns, such as an INSERT, which
    // gives no rows, or a result that could not be fetched, which is an error.
    if (!res) {
        if (mysql_field_count(m) == 0) return rows;
        return err(mysql_error(m));
    }
    const unsigned count = mysql_num_fields(res.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    auto names = column_names(fields, count);
    while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
        // The lengths belong to the row just fetched and are needed because a value may contain
        // zero bytes.
        const unsigned long* lengths = mysql_fetch_lengths(res.get());
        std::vector<Value> values;
        values.reserve(count);
        for (unsigned c = 0; c < count; ++c) {
            if (!r[c]) {
                values.emplace_back();
                continue;
            }
            auto v = value_from_text(fields[c], std::string_view(r[c], lengths[c]));
            // The whole result is already in memory, so leaving halfway does not leave unread rows
            // on the connection.
            if (!v.ok()) return std::move(v).take_error();
            values.push_back(std::move(v).value());
        }
        rows.emplace_back(names, std::move(values));
    }
    // mysql_fetch_row returns null at the end and on failure alike; only the error number tells
    // them apart.
    if (mysql_errno(m) != 0) return err(mysql_error(m));
    return rows;
}

// The order is fixed: prepare, bind parameters, execute, store the result, size and bind the
// output buffers, then fetch row by row into those same buffers.
Result<std::vector<Row>> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
    InsideClient inside;
    if (!inside) return err(kClientEnded);
    MYSQL* m = h_->mysql;
    std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(m));
    if (!st) return err(mysql_error(m));
    // After mysql_stmt_init, failures are recorded on the statement, so they are read from there
    // and not from the connection.
    auto fail = [&]() -> Error { return err(mysql_stmt_error(st.get())); };

    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return fail();
    // The library reads one bind for each placeholder, so a shorter list would be read past its
    // end.
    if (mysql_stmt_param_count(st.get()) != params.size())
        return err(fmt::format("Anweisung erwartet {} Parameter, {} übergeben", mysql_stmt_param_count(st.get()),
                               params.size()));

    // The connector only reads parameter buffers, so they may point into the
    // caller's values.
    std::vector<MYSQL_BIND> in(params.size());
    // Given its full size at once, since the binds keep pointers into it until the statement has
    // run.
    std::vector<unsigned long> in_lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = in[i];
        std::memset(&b, 0, sizeof b);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = const_cast<T*>(&v);
                    // Both 64-bit types share one buffer type. Without this flag
                    // 18446744073709551615 would be sent as -1.
                    b.is_unsigned = std::is_same_v<T, std::uint64_t>;
                } else if constexpr (std::is_same_v<T, double>) {
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = const_cast<double*>(&v);
                } else {
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(v.data());
                    // The length is passed explicitly, so text with zero bytes arrives complete.
                    b.buffer_length = v.size();
                    in_lengths[i] = v.size();
                    b.length = &in_lengths[i];
                }
            },
            params[i]);
    }
    if (!in.empty() && mysql_stmt_bind_param(st.get(), in.data()) != 0) return fail();

    // Lets store_result size the text buffers exactly.
    my_bool update_max_length = 1;
    // Must be set before the result is stored, because max_length is worked out during that step.
    mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    if (mysql_stmt_execute(st.get()) != 0) return fail();
    last_insert_id_ = mysql_stmt_insert_id(st.get());

    std::vector<Row> rows;
    if (mysql_stmt_field_count(st.get()) == 0) return rows;
    if (mysql_stmt_store_result(st.get()) != 0) return fail();
    // Taken after store_result so that the column sizes are filled in.
    std::unique_ptr<MYSQL_RES, ResultFree> meta(mysql_stmt_result_metadata(st.get()));
    if (!meta) return fail();

    const unsigned count = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    auto names = column_names(fields, count);

    // The landing place of one column. The library writes through the bound pointers at each
    // fetch, so values are copied out before the next row.
    struct Slot {
        Kind kind = Kind::Bytes;
        std::int64_t integer = 0;
        double real = 0;
        MYSQL_TIME time{};
        std::vector<char> bytes;
        unsigned long length = 0;
        my_bool is_null = 0;
        my_bool error = 0;
    };
    // Never resized after this point, as the binds hold the addresses of the slots and their
    // members.
    std::vector<Slot> slots(count);
    std::vector<MYSQL_BIND> out(count);
    for (unsigned c = 0; c < count; ++c) {
        Slot& s = slots[c];
        MYSQL_BIND& b = out[c];
        std::memset(&b, 0, sizeof b);
        s.kind = kind_of(fields[c]);
        b.is_null = &s.is_null;
        b.error = &s.error;
        b.length = &s.length;
        switch (s.kind) {
            case Kind::Integer:
                // The library widens narrower integers to 64 bits, so one buffer serves them all.
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &s.integer;
                b.is_unsigned = is_unsigned(fields[c]);
                break;
            case Kind::Real:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &s.real;
                break;
            case Kind::Temporal:
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &s.time;
                break;
            case Kind::Bytes:
                // max_length is the longest value in this result: "ab" and "abcde" give 5 bytes.
                // At least one byte is kept, so the buffer exists even if all values are empty or
                // NULL.
                s.bytes.resize(std::max<unsigned long>(fields[c].max_length, 1));
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = s.bytes.data();
                b.buffer_length = s.bytes.size();
                break;
        }
    }
    if (count > 0 && mysql_stmt_bind_result(st.get(), out.data()) != 0) return fail();

    for (;;) {
        const int rc = mysql_stmt_fetch(st.get());
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 is a failure. A truncated row has its own code and passes on to the length check
        // below.
        if (rc == 1) return fail();
        std::vector<Value> values;
        values.reserve(count);
        for (unsigned c = 0; c < count; ++c) {
            Slot& s = slots[c];
            if (s.is_null) {
                values.emplace_back();
                continue;
            }
            switch (s.kind) {
                case Kind::Integer:
                    // The unsigned bits were written into a signed field; the cast restores them,
                    // so a stored -1 becomes 18446744073709551615 again.
                    if (out[c].is_unsigned)
                        values.emplace_back(static_cast<std::uint64_t>(s.integer));
                    else
                        values.emplace_back(s.integer);
                    break;
                case Kind::Real: values.emplace_back(s.real); break;
                case Kind::Temporal: values.emplace_back(from_mysql_time(s.time)); break;
                case Kind::Bytes:
                    // The length is that of the full value, even when the buffer held less: 12
                    // against a buffer of 5 leads to a second fetch from offset 0.
                    if (s.length > s.bytes.size()) {
                        // Longer than announced: fetch the whole value.
                        std::string whole(s.length, '\0');
                        unsigned long got = 0;
                        MYSQL_BIND b;
                        std::memset(&b, 0, sizeof b);
                        b.buffer_type = MYSQL_TYPE_STRING;
                        b.buffer = whole.data();
                        b.buffer_length = whole.size();
                        b.length = &got;
                        if (mysql_stmt_fetch_column(st.get(), &b, c, 0) != 0) return fail();
                        whole.resize(std::min<unsigned long>(got, whole.size()));
                        values.emplace_back(std::move(whole));
                    } else {
                        values.emplace_back(std::string(s.bytes.data(), s.length));
                    }
                    break;
            }
        }
        rows.emplace_back(names, std::move(values));
    }
    return rows;
}

// ---------------------------------------------------------------- pool

namespace detail {

// Owned jointly by the pool and every lent connection, so a connection can still be given back
// after the ConnectionPool is gone. The mutex guards idle and closed; config is const and read
// without it.
struct PoolShared {
    explicit PoolShared(MysqlConfig c) : config(std::move(c)) {}

    void give_back(std::unique_ptr<Connection> conn) {
        std::unique_ptr<Connection> closing;
        {
            std::lock_guard lock(mutex);
            // A connection that was out during shutdown ends here instead of returning to the idle
            // list.
            if (closed)
                closing = std::move(conn);
            else
                idle.push_back(std::move(conn));
        }
        // `closing` says goodbye to the server outside the lock.
    }

    std::unique_ptr<Connection> take_idle() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return nullptr;
        // The one given back last goes out first. Null tells the caller to open a new one.
        auto conn = std::move(idle.back());
        idle.pop_back();
        return conn;
    }

    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }

    const MysqlConfig config;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
    bool closed = false;
};

}  // namespace detail

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back to its own pool before it is replaced. Without the
        // self check above, an object assigned to itself would give its connection away.
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
    // Does nothing for an object that was moved from or already released. pool_ is dropped last,
    // since it may be the final owner of the shared state and its idle connections.
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
    conn_.reset();
    pool_.reset();
}

ConnectionPool::ConnectionPool(MysqlConfig config)
    : shared_(std::make_shared<detail::PoolShared>(std::move(config))) {}

ConnectionPool::~ConnectionPool() = default;

namespace {
const char* const kPoolClosed = "Verbindungspool ist bereits geschlossen";
}

// No lock is held while connecting, so a slow server does not block others, and the number of
// connections has no cap here. If shutdown comes in between, the connection is still lent and is
// closed when given back.
Result<PooledConnection> ConnectionPool::take() {
    if (shared_->is_closed()) return err(kPoolClosed);
    if (auto conn = shared_->take_idle()) return PooledConnection(shared_, std::move(conn));
    auto opened = Connection::open(shared_->config);
    if (!opened.ok()) return std::move(opened).take_error();
    return PooledConnection(shared_, std::move(opened).value());
}

std::optional<Result<PooledConnection>> ConnectionPool::take_within(std::chrono::milliseconds limit) {
    // Fixed before anything else, so all steps share the one limit. An idle connection is handed
    // out even with a limit of 0.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (shared_->is_closed()) return Result<PooledConnection>(err(kPoolClosed));
    if (auto conn = shared_->take_idle()) return Result<PooledConnection>(PooledConnection(shared_, std::move(conn)));
    auto opened = Connection::open_until(shared_->config, deadline);
    // Empty means only that time ran out; a refused log-in, for example, comes back as an error
    // inside the optional.
    if (!opened) return std::nullopt;
    if (!opened->ok()) return Result<PooledConnection>(std::move(*opened).take_error());
    return Result<PooledConnection>(PooledConnection(shared_, std::move(*opened).value()));
}

void end_client_library_calls() { end_client_calls(); }

void ConnectionPool::shutdown() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        // The idle connections are moved out under the lock and closed after it, as closing talks
        // to the server. Lent ones are untouched, and a second call finds an empty list.
        closing.swap(shared_->idle);
    }
}

}  // namespace pallwick::knowledge
