// Runs the built game once headless in its test mode and compares the guest
// state hashes it reports with the release's reference.
#include <cstring>

#include "directions.h"
#include "child.h"
#include "setup.h"

namespace {
// Calls f with each line of text (ended by CR, LF or the end; without it).
template <class F>
void each_line(std::string_view text, F f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(pos, end - pos));
        pos = end + 1;
    }
}
}  // namespace

// The checkpoint hashes text of a hash.txt: "name state" pairs joined by
// " | ", the state from "cyc=" up to " fb=" or the line end. Longer than
// 4095 characters counts as empty.
std::string boot_hashes_text(std::string_view text, int* count) {
    std::string out;
    int n = 0;
    each_line(text, [&](std::string_view line) {
        if (line.substr(0, 7) != "[hash] ") return;
        size_t cyc = line.find("cyc=");
        if (cyc == std::string_view::npos) return;
        std::string_view rest = line.substr(7);
        std::string_view name = rest.substr(0, rest.find(' '));
        std::string_view state = line.substr(cyc);
        size_t fb = state.find(" fb=");
        if (fb != std::string_view::npos) state = state.substr(0, fb);
        if (n++) out += " | ";
        out.append(name);
        out += ' ';
        out.append(state);
    });
    if (out.size() > 4095) out.clear();
    if (count) *count = n;
    return out;
}

unsigned boot_check_limit_ms(const char* setting) {
    const std::optional<unsigned long> ms = setting ? whole_number(setting) : std::nullopt;
    if (!ms || *ms == 0 || *ms >= BOOT_CHECK_LIMIT_MS) return BOOT_CHECK_LIMIT_MS;
    return static_cast<unsigned>(*ms);
}

bool wine_start_failed(std::string_view text) {
    bool found = false;
    each_line(text, [&found](std::string_view line) {
        for (std::string_view mark : {"wine: ", "wine client error", "wine-run.sh: "})
            found = found || line.substr(0, mark.size()) == mark;
    });
    return found;
}

void boot_check(const char* exe, const char* boot_bin, const char* data_path, const char* dir, char* hashes,
                size_t hashes_size) {
    progress(0.93, "Starting the game once to check it (no window)");
    rm_rf(dir);
    mkdir_p(dir);

    const json_node* bc = json_get(G.manifest.get(), "boot_check");
    const char* script_rel = json_str(bc, "script");
    const char* reference = json_str(bc, "hash");
    std::string script;
    if (script_rel) {
        script = path_join(G.setup_dir, script_rel);
        if (!path_exists(script)) fail("the boot check's route %s is missing from the setup folder", script_rel);
    }

    const std::string d = dir;
    const std::string hash_out = path_join(d, "hash.txt");
    const std::string err_path = path_join(d, "stderr.txt");
    std::string env;
    auto add = [&env](const std::string& entry) {
        env += entry;
        env += '\0';
    };
    add("DUSKMIRE_WINDOW=0");
    add("DUSKMIRE_AUDIO=null");
    add("DUSKMIRE_FAST=1");
    add("DUSKMIRE_INI=none");
    add("DUSKMIRE_RTC=1000000000");
    add("DUSKMIRE_VMU=" + path_join(d, "vmu.bin"));
    add("DUSKMIRE_LOG=" + path_join(d, "log.txt"));
    add("DUSKMIRE_HASH_AT=360");
    add("DUSKMIRE_HASH_OUT=" + hash_out);
    add(xprintf("DUSKMIRE_EXIT_AFTER_VBLANKS=%d", script.empty() ? 365 : 6000));
    add(std::string("DUSKMIRE_GDI=") + data_path);
    add("DUSKMIRE_SAVESTATE_DIR=" + d);
    add("DUSKMIRE_BUGREPORT_DIR=" + d);
    if (!script.empty()) add("DUSKMIRE_INPUT_SCRIPT=" + script);
    env += '\0';

    strbuf cmd;
    arg_add(&cmd, exe);
    arg_add(&cmd, boot_bin);
    arg_add(&cmd, data_path);
    log_command(cmd.c_str());

    const auto limit_setting = env_nonempty(BOOT_CHECK_LIMIT_ENV);
    const unsigned limit_ms = boot_check_limit_ms(limit_setting ? limit_setting->c_str() : nullptr);
    if (limit_ms != BOOT_CHECK_LIMIT_MS) logf_("boot check: limit %u ms (set by %s)", limit_ms, BOOT_CHECK_LIMIT_ENV);

    const double t0 = now_s();
    child_proc game;
    if (child_start(&game, cmd.c_str(), dir, env.c_str(), nullptr, CHILD_ENV_GAME, err_path.c_str(), 0) != 0) {
        const std::string blocked = blocked_text(exe, static_cast<long>(child_start_code()));
        if (!blocked.empty()) fail("%s", blocked.c_str());
        fail("cannot start the built game");
    }
    int code = 0;
    if (child_wait(&game, limit_ms, &code) == 1) {
        child_kill(&game);
        child_wait(&game, 5000, &code);
        child_close(&game);
        log_file_tail(err_path);
        fail("the built game did not finish its headless check (%s) within 3 minutes (see %s)",
             script.empty() ? "the title screen" : "the boot route", err_path.c_str());
    }
    child_close(&game);

    int count = 0;
    const std::string text = boot_hashes_text(read_all(hash_out).value_or(""), &count);
    copy_cut(hashes, hashes_size, text);
    logf_("boot check: exit %lu, %.1f s, %d checkpoint(s): %s", (unsigned long)code, now_s() - t0, count,
          text.empty() ? "(no hash)" : text.c_str());
    // Which of the two a failing exit code is: Wine's, when it could not
    // start the game at all, or the game's own.
    if (code != 0) {
        if (child_runs_through_wine(exe) && wine_start_failed(read_all(err_path).value_or("")))
            logf_("boot check: exit %lu is Wine's: Wine could not start the game (its message is in %s)",
                  (unsigned long)code, err_path.c_str());
        else
            logf_("boot check: exit %lu is the game's own", (unsigned long)code);
    }

    const int required = script.empty() ? 1 : 2;
    if (code != 0 || text.empty() || count < required) {
        log_file_tail(err_path);
        if (code != 0)
            fail("the built game stopped with exit code %lu during the headless check (see %s)", (unsigned long)code,
                 err_path.c_str());
        fail("the built game did not reach the boot check's checkpoints (%d reached; see %s)", count,
             err_path.c_str());
    }
    if (reference) {
        if (text != reference) {
            logf_("boot check: expected %s", reference);
            fail("the built game does not behave like the reference build (guest-state hashes differ; see "
                 "logs\\setup.log)");
        }
    } else if (!G.record_reference) {
        fail("expected.json has no reference boot hash: this setup cannot check the game it built (a broken release "
             "package)");
    } else {
        say("Recording the reference boot hashes (--record-reference)");
    }
}
