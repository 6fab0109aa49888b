/*
 * Decides how a start gets the web view's data folder by running two retry loops over injected
 * effects. A successor first waits for its predecessor; then every start alternates between trying
 * the lock and asking the owner to hand over. The real effects keep a taken lock in an optional
 * owned by the caller, and sleep the calling thread between tries.
 */
#include "process/data_folder_owner.hpp"

#include <thread>

namespace orlavie::process {

std::expected<Claim, std::string> claim_data_folder(const ClaimEffects& effects, bool successor) {
  for (int attempt = 0; successor && attempt < kSuccessorTries; ++attempt) {
    if (attempt > 0) effects.pause(kSuccessorPause);
    auto taken = effects.take_lock();
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return Claim::Owned;
    // Once the predecessor has ended, waiting longer gains nothing: a lock still held belongs to
    // another copy, and the second loop deals with that.
    if (!effects.predecessor_running()) break;
  }
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) effects.pause(kPause);
    auto taken = effects.take_lock();
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return Claim::Owned;
    if (effects.hand_over()) return Claim::HandedOver;
  }
  return Claim::AlreadyOpen;
}

ClaimEffects real_claim_effects(const std::filesystem::path& folder,
                                std::optional<platform::FolderLock>& lock) {
  return ClaimEffects{
      .take_lock = [&folder, &lock]() -> std::expected<bool, std::string> {
        auto taken = platform::try_lock_folder(folder);
        if (!taken) return std::unexpected(taken.error());
        // The optional is overwritten on every try, and has_value() then reports whether this try
        // got the lock.
        lock = std::move(*taken);
        return lock.has_value();
      },
      .hand_over = [&folder] { return platform::hand_over(folder, kHandOverWait); },
      .predecessor_running = [] { return platform::predecessor_running(); },
      .pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

}  // namespace orlavie::process
