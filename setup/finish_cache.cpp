// End of a run: report what the build cache holds and keep or clear setup's
// own entries in it as the user chose.
#include "cache.h"
#include "setup.h"
#include "toolchain.h"

// Ends a run by measuring setup's entries in the build cache and then keeping or clearing them.
// The size and a possible refusal are worked out first, then G.cache_choice and, where it is
// undecided, the user's answer settle the matter, and cc_clear runs last. size_text supplies the
// readable sizes for the question and the messages.
std::string size_text(int64_t bytes) {
    char buf[64];
    cc_format_size(bytes, buf, sizeof buf);
    return buf;
}

void finish_cache() {
    const char* root = G.cache_dir.c_str();
    const int64_t size = cc_size(root, TOOLCHAIN_ID);
    const std::string size_s = size_text(size);
    const char* extra[2] = {G.out_dir.c_str(), G.setup_dir.c_str()};
    const char* refusal = cc_refusal_env(root, extra, 2);

    // This comes before the choice is looked at, so even an explicit clear is only logged when
    // there is nothing to remove.
    if (size <= 0) {
        logf_("setup files in %s: none to clear", root);
        return;
    }
    auto kept = [&] {
        say("Setup files kept: %s in %s (the game does not need them; grimhollow-setup --clear-cache-only --out "
            "<game folder> removes them)",
            size_s.c_str(), root);
    };
    // Choice 2 keeps the files whatever the refusal says. An undecided run with a refusal keeps
    // them too, without a question; choice 1 goes on to the next test and is told the reason.
    if (G.cache_choice == 2 || (G.cache_choice == 0 && refusal)) return kept();
    if (G.cache_choice == 1 && refusal) {
        say("note: the setup files in %s were not removed: %s", root, refusal);
        return;
    }
    if (G.cache_choice == 0) {
        if (!interactive()) return kept();
        std::string q = xprintf("Free %s of setup files in %s? The game does not need them; a later update or rebuild "
                                "would download the compiler again (about 86 MB) and take about a minute longer.",
                                size_s.c_str(), root);
        if (!ask_yes_no(q.c_str(), 0)) return kept();
    }
    cc_stats st;
    cc_clear(root, TOOLCHAIN_ID, G.cache_is_ours, cc_log, 0, &st);
    logf_("cache: %lld bytes freed, %d entries removed, %d could not be removed, %d not setup's (%lld bytes left)",
          (long long)st.freed, st.removed, st.failed, st.foreign, (long long)st.left);
    if (st.failed == 0)
        say("Setup files: %s freed in %s", size_text(st.freed).c_str(), root);
    else
        say("Setup files: %s freed; %d item(s) could not be removed (in use?), %s left in %s (see logs\\setup.log). "
            "The game is installed and does not need them.",
            size_text(st.freed).c_str(), st.failed, size_text(st.left).c_str(), root);
}
