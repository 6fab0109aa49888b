#pragma once
// One copy of the program owns the web view's data folder at a time. The engine keeps the page's
// storage in files of that folder, which the engine of a second copy would use at the same time,
// and what either copy wrote would be lost. A copy started while another owns the folder hands
// over to it: the owner brings its window to the front and the new copy ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace orlavie::process {

// What the user reads when another copy owns the folder but cannot be reached.
inline constexpr std::string_view kAlreadyOpenText = "L’application Orlavie est déjà ouverte.";
inline constexpr std::string_view kAlreadyOpenDetail =
    "Sa fenêtre n’a pas pu être mise au premier plan : retrouvez-la parmi vos fenêtres ouvertes.";

// How a start's claim on the folder ended.
enum class Claim {
  Owned,        // this process owns the folder and opens its window
  HandedOver,   // the owner brought its window to the front: this process ends with 0
  AlreadyOpen,  // another copy owns the folder and did not answer: the user is told
};

// What a claim does to the world, so that its course can be followed without other processes.
struct ClaimEffects {
  // Tries once to take the folder's lock: true when this process holds it now.
  std::function<std::expected<bool, std::string>()> take_lock;
  // Asks the owner to bring its window to the front: true when it acknowledged.
  std::function<bool()> hand_over;
  // Whether the process this one takes the place of still runs.
  std::function<bool()> predecessor_running;
  std::function<void(std::chrono::milliseconds)> pause;
};

// A successor (started by a restart, or by an installer after an update) starts while its
// predecessor may still be ending: it waits for the lock as long as the predecessor runs, up to
// kSuccessorTries tries kSuccessorPause apart, and never hands over to it. The ending predecessor
// answers no hand-over anyway.
inline constexpr int kSuccessorTries = 200;
inline constexpr std::chrono::milliseconds kSuccessorPause{50};
// Any other start, and a successor whose predecessor has ended while another copy took the
// folder: the owner may be just starting (it answers once its window is made) or just ending (it
// answers no more, and lets the folder go when it has ended), so the lock and the hand-over are
// tried again, kTries times kPause apart.
inline constexpr int kTries = 5;
inline constexpr std::chrono::milliseconds kPause{200};
inline constexpr std::chrono::milliseconds kHandOverWait{3000};

// Takes the folder, hands over to its owner, or finds that neither can be done. The error is the
// system's when the lock cannot be tried at all.
std::expected<Claim, std::string> claim_data_folder(const ClaimEffects& effects, bool successor);

// The effects of the running program on `folder`; the lock, once taken, is kept in `lock`. Both
// must outlive the effects.
ClaimEffects real_claim_effects(const std::filesystem::path& folder,
                                std::optional<platform::FolderLock>& lock);

}  // namespace orlavie::process
