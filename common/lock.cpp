// The run locks: lock file names from final paths, the process's own
// register of held locks, the hand-over to children and the bounded wait.
#include "lock.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "fs.h"
#include "places.h"
#include "sha256.h"
#include "text.h"

bool (*lock_wait_hook)(int waits) = nullptr;

namespace {

struct held_entry {
    intptr_t handle = -1;
    int count = 0;
};

// The locks this process holds, by lock file; the installer's window and its
// worker thread share them. Never destroyed: a held lock of static storage
// may be released while the process ends.
std::mutex& g_mutex_ref() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, held_entry>& held_locks() {
    static auto* m = new std::map<std::string, held_entry>;
    return *m;
}

// "<lock file name>=<handle>;..." for every held lock: what children read.
void publish_locked() {
    std::string value;
    for (const auto& [file, e] : held_locks()) {
        if (!value.empty()) value += ';';
        value += path_base(file) + "=" + std::to_string(static_cast<long long>(e.handle));
    }
    lock_detail::set_env(LOCK_HANDOVER_VAR, value);
}

// The handle the parent handed down for this lock file, or -1.
intptr_t handed_down(const std::string& file) {
    std::optional<std::string> list = env_nonempty(LOCK_HANDOVER_VAR);
    if (!list) return -1;
    const std::string name = path_base(file) + "=";
    size_t pos = 0;
    while (pos < list->size()) {
        size_t end = list->find(';', pos);
        if (end == std::string::npos) end = list->size();
        std::string item = list->substr(pos, end - pos);
        if (item.compare(0, name.size(), name) == 0) {
            char* stop = nullptr;
            long long h = strtoll(item.c_str() + name.size(), &stop, 10);
            if (stop && *stop == '\0' && h >= 0 && lock_detail::handle_is_file(static_cast<intptr_t>(h), file))
                return static_cast<intptr_t>(h);
            return -1;
        }
        pos = end + 1;
    }
    return -1;
}

unsigned wait_bound_ms() {
    if (std::optional<std::string> v = env_nonempty("GRIMHOLLOW_LOCK_WAIT_MS"))
        if (std::optional<unsigned long> ms = whole_number(v->c_str())) return static_cast<unsigned>(*ms);
    return 60u * 60u * 1000u;
}

}  // namespace

std::string lock_busy_text(const std::string& folder) {
    return xprintf("another GRIMHOLLOW run is using %s; waiting for it to finish", one_line(folder).c_str());
}

run_lock& run_lock::operator=(run_lock&& o) noexcept {
    if (this != &o) {
        release();
        file_ = std::move(o.file_);
        o.file_.clear();
    }
    return *this;
}

void run_lock::adopt_share(const std::string& file) { file_ = file; }

void run_lock::release() {
    if (file_.empty()) return;
    std::lock_guard<std::mutex> guard(g_mutex_ref());
    auto it = held_locks().find(file_);
    if (it != held_locks().end() && --it->second.count <= 0) {
        lock_detail::close_handle(it->second.handle);
        held_locks().erase(it);
        publish_locked();
    }
    file_.clear();
}

std::string lock_key(const std::string& folder) {
    std::string key = path_final_form(folder);
    return lock_detail::fold_case() ? lock_detail::fold(key) : key;
}

std::string lock_file_for(const std::string& folder) {
    std::string dir = lock_detail::lock_dir();
    if (dir.empty()) return {};
    return path_join(dir, sha256_hex(lock_key(folder)).substr(0, 32) + ".lock");
}

int lock_try(const std::string& folder, run_lock* out, std::string* error) {
    const std::string file = lock_file_for(folder);
    if (file.empty()) {
        if (error) *error = "the folder for GRIMHOLLOW's run locks cannot be made in the temporary folder";
        return -1;
    }
    out->release();
    std::lock_guard<std::mutex> guard(g_mutex_ref());
    auto it = held_locks().find(file);
    if (it == held_locks().end()) {
        intptr_t h = handed_down(file);
        if (h < 0) {
            long code = 0;
            int rc = lock_detail::open_locked(file, &h, &code);
            if (rc == 0) return 0;
            if (rc < 0) {
                if (error) *error = xprintf("cannot make the lock file %s (%s)", file.c_str(), fs_reason(code).c_str());
                return -1;
            }
        }
        it = held_locks().emplace(file, held_entry{h, 0}).first;
        publish_locked();
    }
    it->second.count++;
    out->adopt_share(file);
    return 1;
}

int lock_wait(const std::string& folder, run_lock* out, lock_wait_fn waiting, std::string* error,
              const std::atomic<int>* cancel) {
    const unsigned bound = wait_bound_ms();
    const double start = now_s();
    for (int waits = 0;; waits++) {
        // A cancel stops the wait before the next try: the run that was
        // waited for may have been stopped by the same cancel.
        if (waits > 0 && cancel && cancel->load()) {
            if (error) *error = "cancelled";
            return -1;
        }
        int rc = lock_try(folder, out, error);
        if (rc != 0) return rc > 0 ? 0 : -1;
        if (waits == 0 && waiting) waiting(lock_busy_text(folder).c_str());
        bool go_on = lock_wait_hook ? lock_wait_hook(waits) : (now_s() - start) * 1000.0 < bound;
        if (!go_on) break;
        sleep_ms(100);
    }
    if (error)
        *error = lock_busy_text(folder) + " took too long: try again when that run has finished";
    return -1;
}
