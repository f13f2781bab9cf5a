// kess agent --secret-service through the clients desktop programs use:
// secret-tool (libsecret) and python3-secretstorage, on a private session
// bus of dbus-run-session. What they store, find and clear is checked in
// the vault with kess itself; locked collections are unlocked through a
// fake pinentry; a second owner of the name is refused.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

constexpr char kPassword[] = "service-master-5c1e77";
// The exit code expected of an agent that finds the bus name taken.
constexpr int kExitBusy = 9;
// Debian's python3, where python3-secretstorage is installed, whatever
// other python3 comes first on the PATH.
constexpr char kPython[] = "/usr/bin/python3";

using Clock = std::chrono::steady_clock;

// Polls |done| every 50 ms. The condition is tested before the clock, so it runs at least once,
// and it is not called again after returning true; that matters for callers whose condition reaps
// a child with waitpid.
bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool on_path(const std::string& program) {
  // The name goes into the shell command unquoted, so it has to be a plain word or path. command
  // -v also accepts an absolute path such as kPython.
  return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Starts |command| through sh in the background; its output goes to |log|.
pid_t start_shell(const std::string& command, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    // A new session also makes the child the leader of a process group whose id is its pid. stop()
    // relies on this to reach whatever the command starts by signalling -pid.
    setsid();
    // The redirection is added to the end of the text, so it covers the whole output only if
    // |command| is a single command, as the callers pass. The log's name is quoted here; |command|
    // must come already quoted.
    execl("/bin/sh", "sh", "-c",
          (command + " >" + quoted(log) + " 2>&1").c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // output buffers that the child copied from the test process.
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // The fixture's pids start as -1, for a process that was never started. Without this return,
  // kill(-1) would signal every process the user may signal, and 0 would mean the test's own
  // group.
  if (pid <= 0) {
    return;
  }
  // The group signal reaches the children too. The second one covers a child that has not yet
  // called setsid and so has no group of its own.
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  int status = 0;
  // The condition also reaps the child, so no zombie is left. After 10 s the group is killed, and
  // the wait that follows can then block without a limit.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// Gives each test its own folder, vault and session bus. The agent, kess and the client programs
// find each other through variables set in the test process and inherited by what it starts, so a
// variable must be set before the program that reads it. The tests start the agent themselves,
// since some must first prepare a pinentry.
class KessSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks come before anything is started. TearDown runs even after a skip, and with both
    // pids still -1 its stops do nothing.
    for (const char* program : {"dbus-run-session", "secret-tool", kPython}) {
      if (!on_path(program)) {
        GTEST_SKIP() << program
                     << " is not installed (scripts/debian-packages)";
      }
    }
    // The module is tried with the same interpreter that later runs the scripts; another python3
    // might have a different set of modules.
    if (system((std::string(kPython) + " -c 'import secretstorage' 2>/dev/null")
                   .c_str()) != 0) {
      GTEST_SKIP() << "python3-secretstorage is not installed";
    }
    ASSERT_EQ(mkdir(dir_.file("sock").c_str(), 0700), 0);
    // Agent and kess commands inherit this one path, so they meet on a socket in the test's folder
    // and not on one that the user's own agent may hold.
    setenv("KESS_AGENT_SOCK", dir_.file("sock/agent.sock").c_str(), 1);
    unsetenv("KESS_NO_AGENT");
    unsetenv("KESS_PINENTRY");
    write_text(master(), std::string(kPassword) + "\n");
    chmod(master().c_str(), 0600);
    ASSERT_EQ(
        run_kess({"init", vault(), "--password-file", master()}).exit_code, 0);
    // A private bus for the test, its address written where the test
    // finds it; the bus ends with the sleep it runs.
    bus_ = start_shell(
        "exec dbus-run-session -- sh -c 'echo "
        "\"$DBUS_SESSION_BUS_ADDRESS\" > " +
            dir_.file("bus") + "; exec sleep 600'",
        dir_.file("bus.log"));
    // The shell creates the file empty before echo fills it, so its existence is not enough. A bus
    // address contains a key=value pair, as in unix:path=..., so an '=' shows that the text has
    // arrived.
    ASSERT_TRUE(wait_until(
        [&] {
          return read_text(dir_.file("bus")).find('=') != std::string::npos;
        },
        10))
        << read_text(dir_.file("bus.log"));
    std::string address = read_text(dir_.file("bus"));
    // Cuts the newline that echo adds, which would otherwise become part of the address in the
    // variable.
    address.erase(address.find_last_not_of('\n') + 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  // The agent goes first, while its bus is still there, so that it ends by the signal and not by
  // losing its connection.
  void TearDown() override {
    stop(agent_);
    stop(bus_);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("KESS_PINENTRY");
  }

  std::string vault() const { return dir_.file("v.kess"); }
  std::string master() const { return dir_.file("master"); }

  // Starts the agent with the Secret Service and waits until it owns the
  // name.
  void start_agent() {
    // The log of an agent before would say so at once.
    unlink(dir_.file("agent.log").c_str());
    // exec puts kess in the place of the shell, so agent_ is the pid of the agent itself and
    // signals reach it directly.
    agent_ = start_shell("exec " + quoted(kess_binary()) +
                             " agent --secret-service " + quoted(vault()),
                         dir_.file("agent.log"));
    ASSERT_TRUE(wait_until(
        [&] {
          return read_text(dir_.file("agent.log")).find("Secret Service") !=
                 std::string::npos;
        },
        10))
        << read_text(dir_.file("agent.log"));
  }
  // Needs a running agent, since it is the agent that keeps the vault open after this command has
  // ended.
  void unlock() {
    Outcome unlocked =
        run_kess({"unlock", vault(), "--password-file", master()});
    ASSERT_EQ(unlocked.exit_code, 0) << unlocked.err;
  }

  // Runs |command| through sh; its standard output, and whether it
  // succeeded.
  struct Shell {
    // Stays false unless the command exits by itself with status 0; a death by signal counts as
    // failure.
    bool ok = false;
    std::string out;
    std::string err;
  };
  // Runs in the foreground and returns when the command ends. Input always comes from a file, so a
  // program that reads it, such as secret-tool store, meets the end of the text and does not wait
  // at a terminal. A failed command is recorded as a test failure here, so callers that only
  // compare output need not look at ok. Each call overwrites the files in, out and err.
  Shell shell(const std::string& command, const std::string& input = "") {
    write_text(dir_.file("in"), input);
    int status =
        system((command + " <" + quoted(dir_.file("in")) + " >" +
                quoted(dir_.file("out")) + " 2>" + quoted(dir_.file("err")))
                   .c_str());
    Shell result;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.out = read_text(dir_.file("out"));
    result.err = read_text(dir_.file("err"));
    if (!result.ok) {
      ADD_FAILURE() << command << ":\n" << read_text(dir_.file("err"));
    }
    return result;
  }
  // The command that runs |script| with secretstorage and jeepney's
  // signal matching imported, written to the file |name|.
  std::string python_command(const std::string& script,
                             const std::string& name = "script.py") {
    // In the shared opening, listen() asks the bus for the matching signals before it returns a
    // filter that queues them. Calls made inside its with block can therefore not outrun the
    // listener. Scripts that run at the same time need different names, or the second would
    // overwrite the first.
    write_text(dir_.file(name),
               "import secretstorage, sys, os, time\n"
               "from secretstorage.util import DBusAddressWrapper\n"
               "from secretstorage.dhcrypto import Session\n"
               "from jeepney import MatchRule, MessageType\n"
               "from jeepney.bus_messages import message_bus\n"
               "from jeepney.low_level import HeaderFields\n"
               "def listen(connection, **rule):\n"
               "    rule = MatchRule(type=MessageType.signal, **rule)\n"
               "    connection.send_and_get_reply(message_bus.AddMatch(rule))\n"
               "    return connection.filter(rule, bufsize=64)\n" +
                   script);
    return std::string(kPython) + " " + quoted(dir_.file(name));
  }
  Shell python(const std::string& script) {
    return shell(python_command(script));
  }

  Outcome kess(std::vector<std::string> args) {
    // The vault goes right after the subcommand: {"show", "Mail"} becomes show, the vault, Mail
    // and then the password file. Since the password is passed each time, these checks also work
    // while the agent holds the vault locked.
    args.insert(args.begin() + 1, vault());
    args.push_back("--password-file");
    args.push_back(master());
    return run_kess(args);
  }

  // How a fake pinentry takes its time: at once; after GETPIN, until the
  // file gate appears (20 s at most), as a person takes their time to
  // type; or at once, but it stays after BYE, its output open.
  enum class Pace { kAtOnce, kWaitsForGate, kStaysAfterBye };
  // A pinentry that answers |answer| to GETPIN ("" cancels), and writes
  // its command line to argv and its process id to pid. Each GETPIN adds a
  // line to asked.
  void fake_pinentry(const std::string& answer, Pace pace = Pace::kAtOnce) {
    // The answer is an argument to printf and not part of its format, so a percent sign in it
    // would be kept. The D line carries the password, and the OK after it ends the reply.
    std::string reply = answer.empty()
                            ? "echo 'ERR 83886179 Operation cancelled'"
                            : "printf 'D %s\\nOK\\n' " + quoted(answer);
    // 400 rounds of 0.05 s make up the 20 s. The limit lets a pinentry whose gate never appears
    // end by itself.
    std::string wait =
        pace == Pace::kWaitsForGate
            ? "n=0; while [ ! -e " + quoted(dir_.file("gate")) +
                  " ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; "
            : "";
    // The greeting comes before any command is read, because in this protocol the server speaks
    // first. GETPIN adds to asked before it waits, so a test that sees the file knows the dialog
    // is open. With kStaysAfterBye, exec keeps the process id, so the pid file still names the
    // process that lingers as sleep.
    write_text(dir_.file("bin/pinentry"),
               "#!/bin/sh\n"
               "echo \"$#:$*\" > " +
                   quoted(dir_.file("argv")) + "\necho $$ > " +
                   quoted(dir_.file("pid")) +
                   "\n"
                   "echo 'OK Pleased to meet you'\n"
                   "while read -r command rest; do\n"
                   "  case $command in\n"
                   "    GETPIN) echo >> " +
                   quoted(dir_.file("asked")) + "; " + wait + reply +
                   " ;;\n"
                   "    BYE) echo OK; " +
                   (pace == Pace::kStaysAfterBye ? "exec sleep 30" : "exit 0") +
                   " ;;\n"
                   "    *) echo OK ;;\n"
                   "  esac\n"
                   "done\n");
    chmod(dir_.file("bin/pinentry").c_str(), 0755);
  }

  // Whether the process whose id is in the file |pid_file| is still there,
  // running or a zombie nobody waited for: its /proc entry remains.
  static bool program_remains(const std::string& pid_file) {
    std::string pid = read_text(pid_file);
    pid.erase(pid.find_last_not_of('\n') + 1);
    // An empty id would turn the path below into "/proc/", which always exists on Linux. It is a
    // failure of its own, since it means that the pinentry never wrote its id and the answer would
    // say nothing.
    EXPECT_FALSE(pid.empty());
    return !pid.empty() && file_exists("/proc/" + pid);
  }

  TempDir dir_;
  // Both pids stay -1 until a process is started, the value stop() ignores.
  pid_t bus_ = -1;
  pid_t agent_ = -1;
};

// Goes back and forth between the two sides: what secret-tool writes is read with kess, so a
// service that merely remembered its own items would not pass. Attributes are expected as fields
// of the entry, under their own names.
TEST_F(KessSecretServiceTest, SecretToolStoresLooksUpSearchesAndClears) {
  start_agent();
  unlock();
  ASSERT_TRUE(shell("secret-tool store --label=Mail service S user U",
                    "tool-secret-31f")
                  .ok);
  EXPECT_EQ(kess({"show", "Mail", "--field", "password"}).out,
            "tool-secret-31f\n");
  EXPECT_EQ(kess({"show", "Mail", "--field", "service"}).out, "S\n");
  EXPECT_EQ(kess({"show", "Mail", "--field", "user"}).out, "U\n");

  // secret-tool prints the bare secret when its output is not a terminal, while kess show ends it
  // with a newline; hence the two different expectations.
  EXPECT_EQ(shell("secret-tool lookup service S user U").out,
            "tool-secret-31f");
  // secret-tool writes the attributes to standard error.
  Shell search = shell("secret-tool search --all service S");
  std::string found = search.out + search.err;
  EXPECT_NE(found.find("label = Mail"), std::string::npos) << found;
  EXPECT_NE(found.find("secret = tool-secret-31f"), std::string::npos) << found;
  EXPECT_NE(found.find("attribute.user = U"), std::string::npos) << found;

  // Stored again with the same attributes: replaced, not added.
  ASSERT_TRUE(shell("secret-tool store --label=Mail service S user U",
                    "tool-secret-2nd")
                  .ok);
  EXPECT_EQ(kess({"show", "Mail", "--field", "password"}).out,
            "tool-secret-2nd\n");
  // Counts the titles in the saved file, where a second entry named Mail would show even if
  // lookups happened to return the newer one.
  EXPECT_EQ(titles_in_file(vault(), kPassword).size(), 1u);

  ASSERT_TRUE(shell("secret-tool clear service S user U").ok);
  // Moved to the trash, as kess rm moves it.
  EXPECT_EQ(kess({"ls"}).out.find("Mail"), std::string::npos);
  Outcome trash = kess({"ls", "--trash"});
  EXPECT_NE(trash.out.find("Mail"), std::string::npos) << trash.out;
  // The entry still exists in the trash, as just checked, but the bus must no longer offer it.
  EXPECT_EQ(shell("secret-tool search --all service S").out, "");
}

// Each algorithm: an item made through a session of it, its secret read
// back through it, and the vault's entry.
TEST_F(KessSecretServiceTest, SecretStorageWithEachAlgorithm) {
  start_agent();
  unlock();
  // The library opens only Diffie-Hellman sessions by itself, so the plain one is put together by
  // hand from an OpenSession call. Each round then creates an item, reads it through a second
  // object, finds it by attribute and changes its label, attributes and secret. For dh, the title
  // ends as "py dh renamed" and the secret as "py-dh-secret-2".
  std::string script =
      "connection = secretstorage.dbus_init()\n"
      "def plain_session():\n"
      "    service = DBusAddressWrapper('/org/freedesktop/secrets',\n"
      "        'org.freedesktop.Secret.Service', connection)\n"
      "    output, path = service.call('OpenSession', 'sv', 'plain', ('s', "
      "''))\n"
      "    session = Session()\n"
      "    session.encrypted = False\n"
      "    session.object_path = path\n"
      "    return session\n"
      "for algorithm in ('dh', 'plain'):\n"
      "    # secretstorage's own session is the DH one.\n"
      "    session = (plain_session() if algorithm == 'plain'\n"
      "               else secretstorage.util.open_session(connection))\n"
      "    collection = secretstorage.Collection(connection,\n"
      "        '/org/freedesktop/secrets/aliases/default', session)\n"
      "    assert session.encrypted == (algorithm == 'dh')\n"
      "    secret = ('py-' + algorithm + '-secret').encode()\n"
      "    item = collection.create_item('py ' + algorithm,\n"
      "        {'app': algorithm, 'xdg:schema': 'org.example.Py'}, secret)\n"
      "    again = secretstorage.Item(connection, item.item_path, session)\n"
      "    assert again.get_secret() == secret, again.get_secret()\n"
      "    assert again.get_label() == 'py ' + algorithm\n"
      "    found = list(collection.search_items({'app': algorithm}))\n"
      "    assert [i.item_path for i in found] == [item.item_path], found\n"
      "    item.set_label('py ' + algorithm + ' renamed')\n"
      "    item.set_attributes({'app': algorithm, 'changed': 'yes'})\n"
      "    item.set_secret(secret + b'-2')\n"
      "    print(item.item_path)\n";
  Shell ran = python(script);
  ASSERT_TRUE(ran.ok);
  for (const char* algorithm : {"dh", "plain"}) {
    std::string title = std::string("py ") + algorithm + " renamed";
    EXPECT_EQ(kess({"show", title, "--field", "password"}).out,
              std::string("py-") + algorithm + "-secret-2\n");
    // "changed" came only with the second set of attributes and "xdg:schema" only with the first,
    // so the two checks together tell replacing from merging.
    EXPECT_EQ(kess({"show", title, "--field", "changed"}).out, "yes\n");
    // Attributes set replace the fields that are not secret.
    EXPECT_NE(kess({"show", title, "--field", "xdg:schema"}).exit_code, 0);
  }
}

TEST_F(KessSecretServiceTest, LockedCollectionUnlocksThroughPinentry) {
  struct Case {
    const char* name;
    std::string answer;  // what pinentry gives; "" cancels
    bool pinentry;       // whether there is one
    bool unlocked;
    Pace pace = Pace::kAtOnce;
  };
  // A wrong password ends like a cancelled dialog, with the prompt dismissed. The fake gives the
  // same wrong answer each time it is asked, so the agent must give up at some point for this case
  // to finish.
  const Case cases[] = {
      {"answers the password", kPassword, true, true},
      {"cancels", "", true, false},
      {"answers a wrong password", "not the password", true, false},
      {"is not there", "", false, false},
      // Killed a second after BYE; the prompt completes then.
      {"stays after BYE", kPassword, true, true, Pace::kStaysAfterBye},
  };
  // Gives the first round an agent to lock and stop; each round then replaces it with one that has
  // the right environment.
  start_agent();
  ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)run_kess({"lock"});
    unlink(dir_.file("bin/pinentry").c_str());
    // Without this, the file left by the round before could satisfy the check of the command line
    // even if no pinentry ran in this one.
    unlink(dir_.file("argv").c_str());
    if (c.pinentry) {
      fake_pinentry(c.answer, c.pace);
    }
    // The agent finds the program by its KESS_PINENTRY, which names one
    // in the folder, there or not.
    stop(agent_);
    // Has to be set before start_agent(), because a process gets its environment when it starts.
    // The old agent would go on with the value it was started with.
    ScopedEnv pinentry("KESS_PINENTRY", dir_.file("bin/pinentry").c_str());
    start_agent();
    // Taken after the agent is up, so only the unlocking is timed. The pinentry that overstays
    // sleeps for 30 s, so an agent that waited for it to end would miss the limit of 10 s.
    auto began = Clock::now();
    Shell ran = python(
        "connection = secretstorage.dbus_init()\n"
        "collection = secretstorage.get_default_collection(connection)\n"
        "assert collection.is_locked()\n"
        "dismissed = collection.unlock()\n"
        "print('dismissed' if dismissed else 'unlocked',\n"
        "      'locked' if collection.is_locked() else 'open')\n");
    // unlock() in the library returns true when the prompt was dismissed. The second word comes
    // from a separate question to the service, so both the prompt's result and the collection's
    // state are checked.
    EXPECT_EQ(ran.out, c.unlocked ? "unlocked open\n" : "dismissed locked\n");
    // Not held up by a pinentry that overstays.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    Outcome status = run_kess({"status"});
    // Compares two truth values: the message must be missing exactly when the case expects an
    // unlocked vault. This is the view of kess, next to that of the bus above.
    EXPECT_EQ(status.out.find("no vault is unlocked") == std::string::npos,
              c.unlocked)
        << status.out;
    if (c.pinentry) {
      EXPECT_EQ(read_text(dir_.file("argv")), "0:\n");  // nothing on its line
      // A zombie counts as remaining, so the agent must have waited for the pinentry and not only
      // killed it.
      EXPECT_FALSE(program_remains(dir_.file("pid")));
    }
  }
}

// The service's Collections, Lock and a session's Close, and the
// collection's Items.
TEST_F(KessSecretServiceTest, LockAndCloseThroughTheBus) {
  start_agent();
  unlock();
  // The session is closed while the vault is still unlocked, so the failure of get_secret can only
  // come from the session. Lock comes last, because the steps before it need an open collection.
  Shell ran = python(
      "connection = secretstorage.dbus_init()\n"
      "path = '/org/freedesktop/secrets/collection/default'\n"
      "service = DBusAddressWrapper('/org/freedesktop/secrets',\n"
      "    'org.freedesktop.Secret.Service', connection)\n"
      "print(service.get_property('Collections'))\n"
      "session = secretstorage.util.open_session(connection)\n"
      "collection = secretstorage.Collection(connection, path, session)\n"
      "item = collection.create_item('one', {'k': 'v'}, b'secret')\n"
      "print(list(collection._collection.get_property('Items')) ==\n"
      "      [item.item_path])\n"
      "DBusAddressWrapper(session.object_path,\n"
      "    'org.freedesktop.Secret.Session', connection).call('Close', '')\n"
      "try:\n"
      "    item.get_secret()\n"
      "except Exception as error:\n"
      "    print(error.name)\n"
      "print(service.call('Lock', 'ao', [path]))\n"
      "print(collection.is_locked())\n");
  ASSERT_TRUE(ran.ok);
  // Lock answers with the objects it locked and the path of a prompt, where '/' means that none is
  // needed.
  EXPECT_EQ(ran.out,
            "['/org/freedesktop/secrets/collection/default']\n"
            "True\n"
            "org.freedesktop.Secret.Error.NoSession\n"
            "(['/org/freedesktop/secrets/collection/default'], '/')\n"
            "True\n");
  // Locking over the bus must lock the agent's vault itself, so kess sees it locked as well.
  EXPECT_NE(run_kess({"status"}).out.find("no vault is unlocked"),
            std::string::npos);
}

// The second agent must fail as a whole: it leaves no socket behind and does not touch the vault,
// even though only the bus name was taken.
TEST_F(KessSecretServiceTest, AnotherOwnerOfTheNameIsRefused) {
  start_agent();
  std::vector<uint8_t> before = read_file(vault());
  // A socket path of its own keeps the second agent from clashing with the first over the socket,
  // so the bus name is what it is refused for. TearDown stops the first agent by its pid and does
  // not need the old path.
  setenv("KESS_AGENT_SOCK", dir_.file("sock/second.sock").c_str(), 1);
  Outcome second = run_kess({"agent", "--secret-service", vault()});
  EXPECT_EQ(second.exit_code, kExitBusy);
  EXPECT_NE(second.err.find("another program owns org.freedesktop.secrets"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(file_exists(dir_.file("sock/second.sock")));
  EXPECT_EQ(read_file(vault()), before);
}

// Calls that a client library would never send: each gets an error reply,
// the vault stays as it was, and the agent goes on serving.
TEST_F(KessSecretServiceTest, MalformedCallsGetErrorReplies) {
  start_agent();
  unlock();
  std::vector<uint8_t> before = read_file(vault());
  // These calls go through a low-level wrapper that takes the signature and the values as given,
  // so wrong types and sizes really reach the agent. refused() turns each call into one line, the
  // error's name or "answered", so a call that wrongly succeeds shows up in its place in the list.
  Shell ran = python(
      "from jeepney import new_method_call, DBusAddress\n"
      "from jeepney.wrappers import DBusErrorResponse\n"
      "connection = secretstorage.dbus_init()\n"
      "service = DBusAddressWrapper('/org/freedesktop/secrets',\n"
      "    'org.freedesktop.Secret.Service', connection)\n"
      "collection = DBusAddressWrapper(\n"
      "    '/org/freedesktop/secrets/collection/default',\n"
      "    'org.freedesktop.Secret.Collection', connection)\n"
      "_, plain = service.call('OpenSession', 'sv', 'plain', ('s', ''))\n"
      "def refused(call, *args, **keywords):\n"
      "    try:\n"
      "        call(*args, **keywords)\n"
      "    except DBusErrorResponse as error:\n"
      "        return error.name\n"
      "    return 'answered'\n"
      "def create(label, attributes, secret, session=plain, iv=b'',\n"
      "           kind='text/plain'):\n"
      "    props = {'org.freedesktop.Secret.Item.Label': ('s', label),\n"
      "             'org.freedesktop.Secret.Item.Attributes':\n"
      "                 ('a{ss}', attributes)}\n"
      "    return collection.call('CreateItem', 'a{sv}(oayays)b', props,\n"
      "        (session, iv, secret, kind), False)\n"
      "print(refused(create, 'x' * 256, {}, b's'))\n"
      "print(refused(create, 'ok', {'': 'v'}, b's'))\n"
      "print(refused(create, 'ok', {'a=b': 'v'}, b's'))\n"
      "print(refused(create, 'ok', {}, b'x' * 1024))\n"
      "print(refused(create, 'ok', {}, b'a\\0b'))\n"
      "print(refused(create, 'ok', {}, b's', iv=b'iv'))\n"
      "print(refused(create, 'ok', {}, b's', kind='image/png'))\n"
      "print(refused(create, 'ok', {}, b's',\n"
      "    session='/org/freedesktop/secrets/session/999'))\n"
      "print(refused(service.call, 'OpenSession', 'sv', 'dh-ietf1024-sha256-'\n"
      "    'aes128-cbc-pkcs7', ('ay', b'\\x01')))\n"
      "print(refused(service.call, 'OpenSession', 'sv', 'dh-ietf1024-sha256-'\n"
      "    'aes128-cbc-pkcs7', ('s', 'not bytes')))\n"
      "print(refused(service.call, 'OpenSession', 'sv', 'rot13', ('s', '')))\n"
      "print(refused(collection.call, 'CreateItem', 'a{sv}(oayays)b',\n"
      "    {'org.freedesktop.Secret.Item.Label': ('u', 7)},\n"
      "    (plain, b'', b's', 'text/plain'), False))\n"
      "print(refused(service.call, 'SearchItems', 'a{ss}', {'': ''}))\n"
      "print(refused(service.call, 'GetSecrets', 'aoo', ['/x'], '/'))\n");
  ASSERT_TRUE(ran.ok);
  const char* invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  const char* unsupported = "org.freedesktop.DBus.Error.NotSupported";
  const char* no_session = "org.freedesktop.Secret.Error.NoSession";
  // One name for each print of the script, in the same order, fourteen in all. The seventh is the
  // image/png secret, the eighth the unknown session 999 and the eleventh the unknown algorithm
  // rot13. The last call names both an unknown item and '/' as its session, and the session
  // decides the error.
  std::vector<std::string> expected = {
      invalid,    invalid, invalid, invalid,     invalid, invalid, unsupported,
      no_session, invalid, invalid, unsupported, invalid, invalid, no_session};
  EXPECT_EQ(lines_of(ran.out), expected) << ran.out;
  // Comparing all bytes also catches a refused call that saved the vault without changing an
  // entry's text.
  EXPECT_EQ(read_file(vault()), before);
  // "nothing" and "here" are an attribute and its value, not a remark. The search shows that the
  // agent still answers after the bad calls.
  EXPECT_EQ(shell("secret-tool search --all nothing here").out, "");
  // Signal 0 is not delivered; the call only checks that the process id still exists.
  EXPECT_EQ(kill(agent_, 0), 0);
}

// While a pinentry waits for its person, the agent goes on answering kess
// and the bus; a second Prompt meanwhile waits for the first, and the one
// password typed completes both.
TEST_F(KessSecretServiceTest, AnOpenPromptBlocksNeitherKessNorTheBus) {
  // The agent needs a vault it can read from while the default collection is still locked, so this
  // second one is unlocked and the fixture's own is left alone.
  std::string other = dir_.file("other.kess");
  ASSERT_EQ(run_kess({"init", other, "--password-file", master()}).exit_code,
            0);
  write_text(dir_.file("entry"), "other-secret-81d\n");
  ASSERT_EQ(run_kess({"add", other, "--title", "elsewhere", "--password-file",
                      master(), "--entry-password-file", dir_.file("entry")})
                .exit_code,
            0);
  ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
  // The pinentry and its variable must be in place before the agent starts and takes over the
  // environment.
  fake_pinentry(kPassword, Pace::kWaitsForGate);
  ScopedEnv pinentry("KESS_PINENTRY", dir_.file("bin/pinentry").c_str());
  start_agent();
  ASSERT_EQ(run_kess({"unlock", other, "--password-file", master()}).exit_code,
            0);
  std::string unlock_script =
      "connection = secretstorage.dbus_init()\n"
      "collection = secretstorage.get_default_collection(connection)\n"
      "dismissed = collection.unlock()\n"
      "print('dismissed' if dismissed else 'unlocked',\n"
      "      'locked' if collection.is_locked() else 'open')\n";
  // Runs in the background, because this client blocks in unlock() until the gate opens. Its
  // script has its own name, as the second client's is written while this one is running.
  pid_t first = start_shell(python_command(unlock_script, "first.py"),
                            dir_.file("first.log"));
  // asked appears when GETPIN arrives, so from here on a dialog is known to be open. A fixed pause
  // could be too short on a slow machine.
  ASSERT_TRUE(wait_until([&] { return file_exists(dir_.file("asked")); }, 10))
      << read_text(dir_.file("first.log"));
  pid_t second = start_shell(python_command(unlock_script, "second.py"),
                             dir_.file("second.log"));

  auto asked = Clock::now();
  // kess show with no password: only the agent can answer it.
  Outcome shown = run_kess({"show", other, "elsewhere", "--field", "password"});
  EXPECT_EQ(shown.out, "other-secret-81d\n") << shown.err;
  // timeout turns an agent that no longer answers into a failed command, where the test would
  // otherwise hang.
  Shell search = shell("timeout 10 secret-tool search --all service S");
  EXPECT_TRUE(search.ok);
  // 5 s is well below the 20 s after which the pinentry would answer without a gate, so these
  // replies cannot have come from the prompt simply being over.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(read_text(dir_.file("first.log")), "");  // still waiting

  // Lets the waiting pinentry give its answer; it looks for the file every 0.05 s.
  write_text(dir_.file("gate"), "");
  // Waiting for both clients to exit comes before their logs are read, since Python holds back
  // what it prints to a file until its buffer is flushed at the end.
  for (pid_t client : {first, second}) {
    int status = 0;
    EXPECT_TRUE(wait_until(
        [&] { return waitpid(client, &status, WNOHANG) == client; }, 15));
  }
  EXPECT_EQ(read_text(dir_.file("first.log")), "unlocked open\n");
  EXPECT_EQ(read_text(dir_.file("second.log")), "unlocked open\n");
  // Each GETPIN adds one newline, so a second dialog would make this "\n\n".
  EXPECT_EQ(read_text(dir_.file("asked")), "\n");  // one dialog for both
  Outcome status = run_kess({"status"});
  EXPECT_NE(status.out.find(vault()), std::string::npos) << status.out;
}

// Dismiss while the pinentry waits: the dialog ends, its program is killed
// and waited for, and nothing is unlocked.
TEST_F(KessSecretServiceTest, DismissEndsAnOpenPrompt) {
  ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
  // No gate is ever created here, so the pinentry would stay for 20 s. Only Dismiss can complete
  // the prompt within the 10 s the script allows.
  fake_pinentry(kPassword, Pace::kWaitsForGate);
  ScopedEnv pinentry("KESS_PINENTRY", dir_.file("bin/pinentry").c_str());
  start_agent();
  // Unlock does not unlock a locked collection at once but returns the path of a prompt. The
  // listener is set up before Prompt is called, so Completed cannot be missed. The script then
  // waits for asked, so that Dismiss meets a pinentry that is really running and not one about to
  // start.
  Shell ran = python(
      "connection = secretstorage.dbus_init()\n"
      "service = DBusAddressWrapper('/org/freedesktop/secrets',\n"
      "    'org.freedesktop.Secret.Service', connection)\n"
      "_, path = service.call('Unlock', 'ao',\n"
      "    ['/org/freedesktop/secrets/collection/default'])\n"
      "prompt = DBusAddressWrapper(path, 'org.freedesktop.Secret.Prompt',\n"
      "    connection)\n"
      "with listen(connection, path=path, member='Completed') as completed:\n"
      "    prompt.call('Prompt', 's', '')\n"
      "    end = time.time() + 10\n"
      "    while not os.path.exists(" +
      quoted(dir_.file("asked")) +
      ") and time.time() < end:\n"
      "        time.sleep(0.05)\n"
      "    prompt.call('Dismiss', '')\n"
      "    dismissed, (_, objects) = connection.recv_until_filtered(\n"
      "        completed, timeout=10).body\n"
      "print(dismissed, objects)\n"
      "print(secretstorage.get_default_collection(connection).is_locked())\n");
  // Completed carries a dismissed flag and the list of unlocked objects, which is empty here. The
  // second line asks the service itself and not only the prompt.
  EXPECT_EQ(ran.out, "True []\nTrue\n");
  EXPECT_FALSE(program_remains(dir_.file("pid")));
  EXPECT_NE(run_kess({"status"}).out.find("no vault is unlocked"),
            std::string::npos);
}

// The item signals, and the times and labels of the collection and an
// item, against what kess shows of the vault.
TEST_F(KessSecretServiceTest, SignalsAndPropertiesMatchTheVault) {
  start_agent();
  unlock();
  // Times are in whole seconds, so pauses of 1.1 s make sure that the three steps get different
  // ones. If the first item is made at second 100, the second follows at 101 or later and the
  // change to the first later still. The first item thus holds both the oldest creation and the
  // newest change, and the collection must report these two. Its properties are read before the
  // second item is deleted, as a deletion could alter them.
  Shell ran = python(
      "connection = secretstorage.dbus_init()\n"
      "base = '/org/freedesktop/secrets/'\n"
      "with listen(connection, path=base + 'collection/default',\n"
      "            interface='org.freedesktop.Secret.Collection') as signals:\n"
      "    collection = secretstorage.get_default_collection(connection)\n"
      "    first = collection.create_item('first', {'app': 'one'}, b's1')\n"
      "    time.sleep(1.1)\n"
      "    second = collection.create_item('second', {'app': 'two'}, b's2')\n"
      "    time.sleep(1.1)\n"
      "    first.set_secret(b's1-changed')\n"
      "    # Through the alias: the signal still names the item's own path.\n"
      "    secretstorage.Item(connection, first.item_path.replace(\n"
      "        base + 'collection/', base + 'aliases/')).set_label('renamed')\n"
      "    assert second.get_created() > first.get_created()\n"
      "    assert second.get_modified() < first.get_modified()\n"
      "    properties = collection._collection\n"
      "    print('Collection.Label', collection.get_label())\n"
      "    print('Collection.Created', properties.get_property('Created'))\n"
      "    print('Collection.Modified', properties.get_property('Modified'))\n"
      "    print('Item.Locked', first.is_locked())\n"
      "    print('Item.Created', first.get_created())\n"
      "    print('Item.Modified', first.get_modified())\n"
      "    second.delete()\n"
      "    names = {first.item_path: 'first', second.item_path: 'second'}\n"
      "    for _ in range(5):\n"
      "        signal = connection.recv_until_filtered(signals, timeout=5)\n"
      "        print(signal.header.fields[HeaderFields.member],\n"
      "              names.get(signal.body[0], signal.body[0]))\n"
      "    try:\n"
      "        signal = connection.recv_until_filtered(signals, timeout=0.5)\n"
      "        print('more', signal.body)\n"
      "    except TimeoutError:\n"
      "        pass\n");
  ASSERT_TRUE(ran.ok) << ran.out;
  // kess show's times, in UTC, as seconds.
  ScopedEnv utc("TZ", "UTC");
  // The first item goes by its new title here. Its last change was the renaming, so that is the
  // time that modified must show.
  Outcome shown = kess({"show", "renamed", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  auto json = nlohmann::json::parse(shown.out);
  // timegm takes the parts as UTC, where mktime would apply the local zone: "1970-01-01T00:01:00"
  // gives "60". strptime stops after the seconds, so a zone mark behind them is not read.
  auto seconds = [](const std::string& iso) {
    struct tm parts {};
    EXPECT_NE(strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr)
        << iso;
    return std::to_string(timegm(&parts));
  };
  std::string created = seconds(json["created"]);
  std::string modified = seconds(json["modified"]);
  // The first item changes twice, once for its secret and once for its label, so ItemChanged comes
  // twice. The script reads five signals and then waits 0.5 s for another; a sixth would print a
  // line starting with "more" and break the comparison.
  const std::vector<std::string> expected = {
      "Collection.Label kess " + vault(),
      "Collection.Created " + created,    // the oldest entry's
      "Collection.Modified " + modified,  // the newest change's
      "Item.Locked False",
      "Item.Created " + created,
      "Item.Modified " + modified,
      "ItemCreated first",
      "ItemCreated second",
      "ItemChanged first",
      "ItemChanged first",
      "ItemDeleted second",
  };
  EXPECT_EQ(lines_of(ran.out), expected) << ran.out;
}

}  // namespace
}  // namespace kess_test
