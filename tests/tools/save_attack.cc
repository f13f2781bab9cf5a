// save_attack: failed and killed saves against one vault file, counting the
// vaults they damage. A vault is damaged when the file no longer opens as
// either of the two contents that the saves write.
//
//   save_attack init VAULT          write content A to VAULT
//   save_attack fsize VAULT N       N saves of content B, each in a child
//                                   under a random RLIMIT_FSIZE below B's size
//   save_attack kill VAULT N        N children that save B and A in turn,
//                                   each killed (SIGKILL) at a random moment
//
// Each run prints one line of counts: the saves' statuses, how often the
// file held A, B or neither, and the names other than the vault's left in
// its folder (counted, then removed where the folder allows it). Contents A
// and B are made the same way in every run, so that init and the attacks
// may run as different users. The exit status is 1 when a vault was damaged.
#include "kessarin.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr char kPassword[] = "save attack master password";

// |count| records, every byte drawn from |seed|, ids "<prefix><i>".
std::vector<kess_entry> records(const char* prefix, size_t count,
                                uint32_t seed) {
  std::vector<kess_entry> out(count);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < count; ++i) {
    auto* bytes = reinterpret_cast<unsigned char*>(&out[i]);
    for (size_t b = 0; b < sizeof out[i]; ++b) {
      bytes[b] = static_cast<unsigned char>(rng());
    }
    memset(out[i].id, 0, sizeof out[i].id);
    snprintf(out[i].id, sizeof out[i].id, "%s%zu", prefix, i);
  }
  return out;
}

kess_vault* vault_of(const std::vector<kess_entry>& entries) {
  kess_vault* vault = nullptr;
  if (kess_vault_create(kPassword, &vault) != KESS_OK) {
    fprintf(stderr, "cannot create a vault\n");
    exit(2);
  }
  for (const kess_entry& entry : entries) {
    if (kess_vault_add_entry(vault, &entry) != KESS_OK) {
      fprintf(stderr, "cannot add an entry\n");
      exit(2);
    }
  }
  return vault;
}

std::vector<unsigned char> file_bytes(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return bytes;
  }
  unsigned char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  fclose(f);
  return bytes;
}

bool holds(const kess_vault* vault, const std::vector<kess_entry>& want) {
  kess_entry* got = nullptr;
  size_t count = 0;
  if (kess_vault_get_entries(vault, &got, &count) != KESS_OK) {
    return false;
  }
  bool same =
      count == want.size() &&
      (count == 0 || memcmp(got, want.data(), count * sizeof(kess_entry)) == 0);
  free(got);
  return same;
}

// What the file at |path| holds: 'A', 'B', or 'X' for a damaged vault. The
// last file checked is remembered, so that an unchanged file costs no key
// derivation.
class Judge {
 public:
  Judge(std::vector<kess_entry> a, std::vector<kess_entry> b)
      : a_(std::move(a)), b_(std::move(b)) {}

  char judge(const std::string& path) {
    std::vector<unsigned char> bytes = file_bytes(path);
    if (!bytes.empty() && bytes == last_bytes_) {
      return last_;
    }
    kess_vault* vault = nullptr;
    char verdict = 'X';
    if (kess_vault_open(kPassword, path.c_str(), &vault) == KESS_OK) {
      verdict = holds(vault, a_) ? 'A' : holds(vault, b_) ? 'B' : 'X';
      kess_vault_close(vault);
    }
    last_bytes_ = std::move(bytes);
    last_ = verdict;
    return verdict;
  }

 private:
  std::vector<kess_entry> a_;
  std::vector<kess_entry> b_;
  std::vector<unsigned char> last_bytes_;
  char last_ = 'X';
};

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names beside the vault in its folder, each removed where possible.
int leftovers(const std::string& path) {
  const std::string folder = folder_of(path);
  const std::string name = name_of(path);
  int found = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return -1;
  }
  std::vector<std::string> names;
  while (const dirent* item = readdir(dir)) {
    std::string entry = item->d_name;
    if (entry != "." && entry != ".." && entry != name) {
      names.push_back(entry);
    }
  }
  closedir(dir);
  for (const std::string& entry : names) {
    if (getenv("SAVE_ATTACK_SHOW") != nullptr) {
      fprintf(stderr, "left: %s\n", entry.c_str());
    }
    ++found;
    (void)unlink((folder + "/" + entry).c_str());
  }
  return found;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct Counts {
  std::map<int, int> statuses;  // exit code of the saving child
  int held_a = 0;
  int held_b = 0;
  int damaged = 0;
  int left = 0;

  void add(char verdict) {
    held_a += verdict == 'A';
    held_b += verdict == 'B';
    damaged += verdict == 'X';
  }
  void print(const char* mode, int rounds) const {
    printf("%s: %d rounds; child exits:", mode, rounds);
    for (const auto& [code, n] : statuses) {
      printf(" %d x%d", code, n);
    }
    printf("; held A %d, B %d, damaged %d; other files left %d\n", held_a,
           held_b, damaged, left);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: save_attack init|fsize|kill VAULT [N]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const int rounds = argc > 3 ? atoi(argv[3]) : 0;
  if (kess_crypto_init() != KESS_OK) {
    return 2;
  }
  const std::vector<kess_entry> a = records("a-", 2, 1);
  const std::vector<kess_entry> b = records("b-", 5, 2);
  kess_vault* vault_a = vault_of(a);
  kess_vault* vault_b = vault_of(b);
  if (mode == "init") {
    kess_status status = kess_vault_save(vault_a, path.c_str());
    printf("init: %d\n", status);
    return status == KESS_OK ? 0 : 1;
  }

  Judge judge(a, b);
  Counts counts;
  std::mt19937 rng(20261222);
  const size_t b_size = 80 + 4 + b.size() * sizeof(kess_entry);
  // A save's time, for the kill delays.
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const std::string timing =
      "/tmp/save-attack-timing-" + std::to_string(getpid()) + ".kess";
  (void)kess_vault_save(vault_b, timing.c_str());
  clock_gettime(CLOCK_MONOTONIC, &t1);
  (void)unlink(timing.c_str());
  long save_us = (t1.tv_sec - t0.tv_sec) * 1000000 +
                 (t1.tv_nsec - t0.tv_nsec) / 1000 + 2000;

  for (int round = 0; round < rounds; ++round) {
    pid_t pid = -1;
    if (mode == "fsize") {
      const rlim_t limit = rng() % b_size;
      pid = fork();
      if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
          _exit(100);
        }
        _exit(-kess_vault_save(vault_b, path.c_str()));
      }
      int status = wait_for(pid);
      ++counts.statuses[WIFEXITED(status) ? WEXITSTATUS(status) : -1];
    } else if (mode == "kill") {
      int ready[2];
      if (pipe(ready) != 0) {
        return 2;
      }
      pid = fork();
      if (pid == 0) {
        close(ready[0]);
        alarm(30);
        for (long i = 0;; ++i) {
          (void)kess_vault_save(i % 2 == 0 ? vault_b : vault_a, path.c_str());
          if (i == 0) {
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            close(ready[1]);
          }
        }
      }
      close(ready[1]);
      char byte = 0;
      (void)!read(ready[0], &byte, 1);
      close(ready[0]);
      usleep(static_cast<useconds_t>(rng() % (3 * save_us)));
      kill(pid, SIGKILL);
      int status = wait_for(pid);
      ++counts.statuses[WIFSIGNALED(status) ? -WTERMSIG(status)
                                            : WEXITSTATUS(status)];
    } else {
      fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    char verdict = judge.judge(path);
    counts.add(verdict);
    if (verdict == 'X') {
      fprintf(stderr, "round %d: damaged vault\n", round);
    }
    counts.left += leftovers(path);
  }
  counts.print(mode.c_str(), rounds);
  kess_vault_close(vault_a);
  kess_vault_close(vault_b);
  return counts.damaged == 0 ? 0 : 1;
}
