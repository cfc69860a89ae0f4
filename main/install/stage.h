// The staged copy of an install: the working names it uses in the install folder and the
// reckoning of its progress.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/files/seal.h"

namespace hv {

// ".halvik-setup-<pid>.app": the new copy while it is made and checked.
std::string stagedName(int32_t pid);
// ".halvik-old-<pid>.app": the installed copy, set aside for the exchange.
std::string oldName(int32_t pid);

// What an install the user cancelled ends with, wherever it stopped.
inline nlohmann::json cancelledResult() { return {{"ok", false}, {"cancelled", true}}; }

// The exchange went through but the disk would not confirm it: the new copy stands under
// the app's name, a power cut could still take that back, and nothing that builds on it
// (the Dock tile, the settings file, the registration) was done. The window, the command
// line and the log all say this sentence.
inline constexpr const char* placedUnsaved =
    "The new copy of Halvik is in place, but the disk didn\u2019t confirm it was saved, so it "
    "may not survive a power cut until the disk accepts writes again. Its Dock tile, settings "
    "and registration weren\u2019t added: install again once the disk works.";
// The install's answer then: a failure (the run did not finish) that says so, marked
// "unflushed" for the command line, which reports it under an action of its own.
inline nlohmann::json placedUnsavedResult() {
  return {{"ok", false}, {"message", placedUnsaved}, {"unflushed", true}};
}

// The copy's progress, sampled while the copy tool runs.
inline constexpr double sampleInterval = 0.22;  // seconds between two looks
inline constexpr double splitPoint = 0.58;      // "unpack" below, "place" (no cancel) from here
inline constexpr double percentFrom = 5;        // the copy covers 5 to 93 percent
inline constexpr double percentSpan = 88;
inline constexpr int64_t defaultEstimate = 12;  // seconds, while no rate is known
inline constexpr int64_t estimateMargin = 2;    // seconds added to every computed estimate
inline constexpr double warmUp = 0.5;           // seconds before a rate is trusted
// The staged copy differs from the seal the payload carries: what this setup would
// install is not what was sealed, so nothing is.
inline constexpr const char* damagedSetup =
    "This copy of Halvik Setup is damaged, so nothing was changed. Download Halvik Setup "
    "again, then try again.";
// How the copy at `copy` (a path that reaches it) differs from the seal `payload`
// carries, in words for the log: absent when it matches in every item, its own seal the
// payload's, every item this account's, or when the payload carries no seal at all.
// The files in `known` (taken over from the installed copy, whose bytes are proven) are
// not read again while they are those very files, unchanged.
std::optional<std::string> sealMismatch(
    const std::string& payload, const std::string& copy,
    const std::map<std::string, platform::FileIdentity>& known = {});

// Where the record of the copy installed at `dest` is kept: the identities and digests
// of its files as they were installed, which let the next update know the unchanged
// ones without reading them. Outside the app, which stays as it was sealed.
std::string installRecord(const std::string& dest);

// The share of `size` that `copied` bytes make, at most 1.
double copyFraction(int64_t copied, int64_t size);
// Seconds left: the default before the warm-up or without a rate, else the rest at the
// rate so far, rounded up, plus the margin. A copy larger than the size gives a small or
// negative answer; the progress event shows no less than 0.
int64_t copyEstimate(int64_t size, int64_t copied, double elapsed);

// The program that makes the staged copy, run as `<tool> -a -- <payload> <staged>`, or
// empty for the copy made in process. Tests set it (as the hook HV_SETUP_TEST_COPY does
// in test mode) to compare with `cp`, or to make the copy fail, stall or not start.
std::string copyTool();

namespace stageTesting {
// Holds over the hook when set.
inline std::string copyTool;
// Called before each file of the copy made in process; tests hold the copy here.
inline std::function<void()> beforeFile;
// Runs between the two renames of the exchange (the old copy set aside, the new one not
// yet in), so a test can make the second rename fail there.
inline std::function<void()> betweenRenames;
// Runs right before the first rename of the exchange, every check made, so a test can
// swap names there as another account could.
inline std::function<void()> beforeExchange;
}  // namespace stageTesting

}  // namespace hv
