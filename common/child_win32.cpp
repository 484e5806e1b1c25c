// Windows backend of the child processes: one kill-on-close job object for
// the process, which the process joins itself, so that every child is born
// inside it and no kill at any moment can leave one behind. Where the
// process cannot join (it runs in a job of its own that forbids breaking
// away, which the child kept out of the job needs), children are created
// suspended, assigned to the job, then resumed.
#include <windows.h>
#include <tlhelp32.h>

#include "child.h"

namespace {

HANDLE g_job = nullptr;   // never closed: the system closes it at exit, killing the job
bool g_inside = false;    // this process is in g_job itself: its children are born there
std::vector<HANDLE> g_children;   // children started in the job that may still run (see job_kill_all)

// Lets go of the held children that have ended.
void prune_children() {
    for (size_t i = 0; i < g_children.size();)
        if (WaitForSingleObject(g_children[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(g_children[i]);
            g_children.erase(g_children.begin() + static_cast<ptrdiff_t>(i));
        } else {
            i++;
        }
}

// Test runs: GRIMHOLLOW_TEST_UPDATE_STOP="child-created <n>" ends this
// process right after its n-th child was created and before anything else
// is done with it, as a kill would end it there.
bool stop_at_birth() {
    static const int wanted = [] {
        wchar_t v[32] = {};
        DWORD n = GetEnvironmentVariableW(L"GRIMHOLLOW_TEST_UPDATE_STOP", v, 32);
        if (n == 0 || n >= 32 || wcsncmp(v, L"child-created ", 14) != 0) return 0;
        return _wtoi(v + 14);
    }();
    static int born = 0;
    return wanted > 0 && ++born == wanted;
}

// Whether a child of this process may break away from the job this process
// already runs in (none: yes).
bool may_break_away() {
    BOOL in_job = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job)) return false;
    if (!in_job) return true;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION outer{};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &outer, sizeof outer, nullptr))
        return false;
    return (outer.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

void close_h(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

}  // namespace

std::vector<wchar_t> child_env_block(const char* extra_env, const char* prepend_path, int mode) {
    std::vector<wchar_t> block;
    bool prepend = prepend_path && *prepend_path;
    if (!extra_env && !prepend && mode == 0) return block;
    std::vector<std::wstring> parent, extra;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* s = env; *s; s += wcslen(s) + 1) parent.emplace_back(s);
        FreeEnvironmentStringsW(env);
    }
    for (const std::string& e : env_block_entries(extra_env)) extra.push_back(u2w(e));
    wchar_t sys[260] = {0};
    UINT n = GetSystemDirectoryW(sys, 260);
    if (n >= 260) sys[0] = 0;
    std::vector<std::wstring> list =
        make_env(parent, extra, prepend ? u2w(prepend_path) : std::wstring(), mode, std::wstring(sys), L';');
    block.reserve(65536);
    for (const std::wstring& e : list) {
        block.insert(block.end(), e.begin(), e.end());
        block.push_back(0);
    }
    if (list.empty()) block.push_back(0);
    block.push_back(0);
    return block;
}

child_proc::~child_proc() { child_close(this); }

child_proc::child_proc(child_proc&& o) noexcept : process(o.process), output(o.output) {
    o.process = nullptr;
    o.output = nullptr;
}

child_proc& child_proc::operator=(child_proc&& o) noexcept {
    if (this != &o) {
        child_close(this);
        process = o.process;
        output = o.output;
        o.process = nullptr;
        o.output = nullptr;
    }
    return *this;
}

int job_init() {
    if (g_job) return 1;
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return 0;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
    // Breaking away is allowed for the one child that must outlive this
    // process (child_start_nojob); every other child stays.
    li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &li, sizeof li)) {
        CloseHandle(j);
        return 0;
    }
    g_job = j;
    g_inside = may_break_away() && AssignProcessToJobObject(j, GetCurrentProcess());
    return 1;
}

namespace {

// Terminates one process by id, never this one; true when it was there.
bool end_process(DWORD pid) {
    if (pid == GetCurrentProcessId()) return false;
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!h) return false;
    TerminateProcess(h, 1);
    CloseHandle(h);
    return true;
}

// The processes of the job, as the job lists them.
void job_members(std::vector<DWORD>& out) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST head;
        ULONG_PTR more[1023];
    } list{};
    if (!QueryInformationJobObject(g_job, JobObjectBasicProcessIdList, &list, sizeof list, nullptr)) return;
    for (DWORD i = 0; i < list.head.NumberOfProcessIdsInList && i < 1024; i++)
        out.push_back(static_cast<DWORD>(list.head.ProcessIdList[i]));
}

// The children child_start started in the job that still run, and all
// their descendants (the held handles keep their ids from being reused).
// Programs started directly (the game, a hand-over copy) are not among
// them, nor the children kept out of the job.
std::vector<DWORD> children_and_theirs() {
    prune_children();
    std::vector<DWORD> out;
    for (HANDLE h : g_children) out.push_back(GetProcessId(h));
    std::vector<std::pair<DWORD, DWORD>> procs;   // pid, parent
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe))
        procs.emplace_back(pe.th32ProcessID, pe.th32ParentProcessID);
    CloseHandle(snap);
    for (size_t next = 0; next < out.size(); next++)
        for (const auto& [pid, ppid] : procs) {
            if (ppid != out[next] || pid == out[next] || pid == GetCurrentProcessId()) continue;
            bool seen = false;
            for (DWORD o : out) seen = seen || o == pid;
            if (!seen) out.push_back(pid);
        }
    return out;
}

}  // namespace

void job_kill_all() {
    if (!g_job) return;
    if (!g_inside) {
        TerminateJobObject(g_job, 1);
        return;
    }
    // Every process of the job but this one; again while children started
    // new ones meanwhile.
    for (int round = 0; round < 20; round++) {
        // The job's own list, and the children and theirs where a system
        // lists a job's processes incompletely (as Wine does).
        std::vector<DWORD> members = children_and_theirs();
        job_members(members);
        bool others = false;
        for (DWORD pid : members) others = end_process(pid) || others;
        if (!others) return;
        Sleep(0);
    }
}

unsigned long job_breakaway_flags() { return g_inside ? CREATE_BREAKAWAY_FROM_JOB : 0; }

bool child_detail::transient(unsigned long code) {
    // The program file is held by another process for a moment (a virus
    // scanner looking at a program just written), or the system is short of
    // memory or handles. Wine's process start fails now and then with an
    // internal error when its server is very busy (seen at a load average
    // above the processor count); the next attempt starts the program.
    switch (code) {
    case ERROR_INTERNAL_ERROR:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
        return true;
    default:
        return false;
    }
}

int child_detail::start_once(child_proc* p, const char* cmdline, const char* cwd, const char* extra_env,
                             const char* prepend_path, int mode, const char* log_path, int capture,
                             start_failure* why) {
    child_close(p);
    auto failed = [&](const char* call) {
        *why = {call, GetLastError()};
        return -1;
    };
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_w = nullptr, out_r = nullptr, nul = nullptr;
    bool routed = false;
    if (log_path) {
        out_w = CreateFileW(u2w(log_path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out_w == INVALID_HANDLE_VALUE) return failed("CreateFileW of the output log");
        routed = true;
    } else if (capture) {
        if (!CreatePipe(&out_r, &out_w, &sa, 0)) return failed("CreatePipe");
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        routed = true;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (routed) {
        nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE) nul = nullptr;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = out_w;
        si.hStdError = out_w;
    }
    std::vector<wchar_t> env = child_env_block(extra_env, prepend_path, mode);
    std::wstring wcmd = u2w(cmdline ? cmdline : "");
    std::wstring wcwd = cwd ? u2w(cwd) : std::wstring();
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (child_detail::nojob) flags |= job_breakaway_flags();
    BOOL ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, routed ? TRUE : FALSE, flags,
                             env.empty() ? nullptr : env.data(), cwd ? wcwd.c_str() : nullptr, &si, &pi);
    const DWORD create_error = GetLastError();
    close_h(out_w);
    close_h(nul);
    if (!ok) {
        close_h(out_r);
        SetLastError(create_error);
        failed("CreateProcessW");
        // "Not found" for a program file that is there: it was held (Wine
        // reports a program opened without sharing so), worth another try.
        if (create_error == ERROR_FILE_NOT_FOUND || create_error == ERROR_PATH_NOT_FOUND) {
            const DWORD a = GetFileAttributesW(u2w(cmdline_split(cmdline)[0]).c_str());
            why->passing = a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
        }
        return -1;
    }
    if (stop_at_birth()) TerminateProcess(GetCurrentProcess(), 9);
    // A child outside the job still runs; the failure is only reported.
    // (Born inside the job, it is there already.)
    if (!child_detail::nojob && g_job && !g_inside && !AssignProcessToJobObject(g_job, pi.hProcess))
        child_detail::report("child: AssignProcessToJobObject failed (error %lu); the child runs outside the job",
                             GetLastError());
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    // (Those that ended are let go first: the compile pool starts thousands.)
    prune_children();
    HANDLE held = nullptr;
    if (!child_detail::nojob && g_inside &&
        DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &held,
                        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
        g_children.push_back(held);
    p->process = pi.hProcess;
    p->output = out_r;
    return 0;
}

ptrdiff_t child_read(child_proc* p, void* buf, size_t n) {
    if (!p || !p->output) return -1;
    DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(p->output, buf, want, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        if (got || !want) return ptrdiff_t(got);
        // A zero-length write by the child: not the end.
    }
}

int child_wait(child_proc* p, unsigned timeout_ms, int* exit_code) {
    int code = 1;
    if (p && p->process) {
        if (WaitForSingleObject(p->process, timeout_ms) == WAIT_TIMEOUT) return 1;
        DWORD c = 1;
        if (GetExitCodeProcess(p->process, &c)) code = int(c);
    }
    if (exit_code) *exit_code = code;
    return 0;
}

int child_wait_any(child_proc* const* procs, int n, unsigned timeout_ms) {
    if (!procs || n <= 0 || n > MAXIMUM_WAIT_OBJECTS) return -1;
    HANDLE hs[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < n; i++) {
        if (!procs[i] || !procs[i]->process) return -1;
        hs[i] = procs[i]->process;
    }
    DWORD r = WaitForMultipleObjects(DWORD(n), hs, FALSE, timeout_ms);
    if (r < WAIT_OBJECT_0 + DWORD(n)) return int(r - WAIT_OBJECT_0);
    return -1;
}

void child_kill(child_proc* p) {
    if (p && p->process) TerminateProcess(p->process, 1);
}

void child_close(child_proc* p) {
    if (!p) return;
    HANDLE h = p->process;
    close_h(h);
    h = p->output;
    close_h(h);
    p->process = nullptr;
    p->output = nullptr;
}

int child_pid(const child_proc* p) { return p && p->process ? int(GetProcessId(p->process)) : 0; }

bool child_runs_through_wine(const std::string&) { return false; }
