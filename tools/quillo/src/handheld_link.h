// handheld_link.h - the file commands' own link to the handheld: the link library called
// directly (the engine stays the only way to install and remove), one session per command.
//
// Every call prints nothing; failures come back as texts naming what the handheld reported.
#ifndef QUILLO_HANDHELD_LINK_H
#define QUILLO_HANDHELD_LINK_H

#include "console.h"
#include "handheld_listing.h"
#include "target_name.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillo {

class TransferBar;

class HandheldLink {
  public:
    HandheldLink();
    ~HandheldLink();  // ends the session, telling the handheld
    HandheldLink(const HandheldLink &) = delete;
    HandheldLink &operator=(const HandheldLink &) = delete;

    // Opens the port of the target and waits for the handheld's answer; plain: robust mode off.
    bool Open(const TargetName &target, uint32_t baud, bool plain, std::string &error);
    // The line's byte rate (baud / 10).
    double ByteRate() const { return baud_ / 10.0; }

    // One listing of a directory ("B:\APPS"; "" for the current one), with a pattern ("*" when
    // empty).
    bool List(const std::string &dir, const std::string &pattern, std::vector<HandheldEntry> &entries,
              std::string &error);
    bool Drives(std::vector<HandheldDrive> &drives, std::string &error);

    // Fetches one file into the directory open as dirFd, under the name tempName, which the link
    // library writes under a temporary name of its own and renames once complete.
    bool Fetch(const std::string &remote, int dirFd, const std::string &tempName, std::string &error);
    // Sends a local file to remote (a full handheld path with the file's name).
    bool Send(const std::string &local, const std::string &remote, std::string &error);

    bool RemoveFile(const std::string &path, std::string &error);
    bool MakeDir(const std::string &path, std::string &error);
    bool RemoveDir(const std::string &path, std::string &error);
    bool Move(const std::string &from, const std::string &to, std::string &error);
    bool Copy(const std::string &from, const std::string &to, std::string &error);
    bool FreeSpace(char drive, uint32_t &bytes, std::string &error);

    // Transfers report to bar while it is set (null: none).
    void SetProgress(TransferBar *bar) { bar_ = bar; }
    TransferBar *Progress() const { return bar_; }
    // The name the bar shows for the file moving now.
    const std::string &Label() const { return label_; }
    // True once Ctrl-C was pressed; the running transfer is aborted.
    static bool Interrupted();

  private:
    std::string Failure(int32_t code, const std::string &what);

    alignas(8) unsigned char block_[4096];
    // Sends into an absolute directory change the handheld's current directory once per
    // directory, not around every file.
    std::string cwd_;
    std::string label_;
    bool open_ = false;
    uint32_t baud_ = 9600;
    TransferBar *bar_ = nullptr;
};

// Text of a link library abort type ("file not found", "access denied", ...).
const char *AbortTypeText(int type);

}  // namespace quillo

#endif  // QUILLO_HANDHELD_LINK_H
