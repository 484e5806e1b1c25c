// What the update's steps (update.cpp) share with its journal and rollback
// (update_recover.cpp). Windows only.
#pragma once

#include <string>
#include <vector>

#include "installer.h"

// The game's key files, relative to the game folder, backed up before the
// new setup runs and restored when the update does not install.
inline constexpr const char* upd_game_files[] = {"duskmire.exe", "build.json", "data\\disc_image.txt",
                                                 "data\\files\\1ST_READ.BIN"};

// What the journal and the rollback work through: the folders of one
// install's update, where their log lines go, and the journal's state.
struct upd_context {
    std::string root;      // the install folder
    std::string game;      // <root>\game
    std::string staging;   // the staged release, <root>\update\staging
    std::string backup;    // <root>\update\backup
    // One line of game\logs\update.log (the caller's log adds the time).
    void (*write_log)(const char* line) = nullptr;
    // Progress while waiting for a program that holds a file of the install.
    void (*show_progress)(double value, const char* text) = nullptr;
    upd_journal journal;               // the journal while this run keeps one, or the one being applied
    bool journal_on = false;
    bool rollback_incomplete = false;
    bool own_file_put_back = false;    // the running program's own file was replaced by the rollback

    std::string backup_root() const;   // <backup>\root
    std::string backup_game() const;   // <backup>\game
    std::string journal_path() const;  // <backup>\unfinished
};

// A move within the volume, through to the device.
bool upd_move_plain(const std::string& from, const std::string& to);
// Clears the read-only attribute of the file about to be replaced.
void upd_allow_replace(const std::string& file);
// Waits for each program that runs from `path`; true when none is left.
bool upd_wait_for_holders(const upd_context& c, const std::string& path, const std::string& name);
// Removes the in-use files of <root>\update that no program runs from any more.
void upd_remove_in_use_files(const std::string& root);

// The journal of this run: started with the sums of the game's key files,
// each entry and backup sum added before it is needed, and ended once the
// run has installed or rolled back. 0 or -1 (it could not be written).
int upd_journal_start(upd_context& c, std::vector<upd_sum> game_sums);
int upd_journal_add(upd_context& c, bool old_entry, const std::string& name);
int upd_journal_add_sum(upd_context& c, const upd_sum& sum);
void upd_journal_end(upd_context& c);

// The rollback: the game's key files from backup\game; one swapped entry
// (false when it could not be put back); what a killed run left (0 or -1).
void upd_restore_game(upd_context& c);
bool upd_undo_entry(upd_context& c, bool had, const std::string& name);
int upd_undo_unfinished(upd_context& c);
// The first link among update\backup and what is below it, relative to the
// install; empty when there is none.
std::string upd_backup_link(const upd_context& c);
