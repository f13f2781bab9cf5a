// The Secret Service (org.freedesktop.secrets on the session bus), served
// by the agent from one vault: the vault is the collection "default", its
// live entries are the items. The agent's loop waits on the bus's
// descriptor, and on a prompt's pinentry while one asks, beside its own
// socket and hands them over when they are ready, so one thread serves
// all of them and a dialog never holds the others up; a change saves through
// the vault's lock, the changed-underneath check and a durable save, as kess's
// commands do.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_PROVIDER_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_PROVIDER_H_

#include <poll.h>
#include <time.h>

#include <memory>
#include <string>

#include "agent/held_vault.h"
#include "secret_service/pinentry.h"
#include "secrets/secret.h"

namespace kess_cli {

// What the agent lends the Secret Service: the vaults it holds.
class VaultKeeper {
 public:
  virtual ~VaultKeeper() = default;
  // The vault at |path| if the agent holds it, the same file as on disk
  // (read again when another writer saved it), its timer reset; nullptr
  // when it is locked.
  virtual HeldVault* use(const std::string& path) = 0;
  // Whether the agent holds |path|, without touching it.
  virtual bool holds(const std::string& path) const = 0;
  // Opens |path| with |password| and holds it, as kess unlock does with
  // its default times; a Failure as an open fails.
  virtual void unlock(const std::string& path, Secret password) = 0;
  virtual void lock(const std::string& path, const std::string& why) = 0;
};

class SecretService {
 public:
  // Connects to the session bus and takes the name; refuses (kExitBusy)
  // when another program owns it, and fails (kExitIo) without a bus.
  SecretService(std::string vault_path, VaultKeeper& keeper);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // What the agent's ppoll waits for: the bus, and the pipes of a pinentry
  // while a prompt asks; at most kMostWaits put at |room|, how many. And
  // for how long at most: the sooner of the bus's own timeout, the
  // dialog's, and |longest|.
  static constexpr size_t kMostWaits = 1 + PinentryDialog::kMostWaits;
  size_t wait_for(pollfd* room) const;
  timespec timeout(timespec longest) const;
  // Handles whatever the bus has, then moves on the prompts its calls
  // asked for, without waiting for a pinentry.
  // False once the bus connection has ended.
  bool serve();

  // The bus, its objects' state and their handlers, in provider.cc.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_PROVIDER_H_
