// The set-up operations' progress reports, printed on the standard output.
#include <cstdio>

#include "entsetup.h"

namespace {

// Passing a null pointer to printf for %s is undefined, so absent texts become "".
const char *t(const char *s) { return s ? s : ""; }

// "OK" + the success text, the timeout text for -100, else the error text.
#define OUTCOME(r, ok, timeout, error, name) \
  do {                                       \
    if ((r) == 0)                            \
      std::printf(ok, name);                 \
    else if ((r) == -100)                    \
      std::printf(timeout, name);            \
    else                                     \
      std::printf(error, r, name);           \
  } while (0)

// For outcomes without a timeout case. good is printed as plain text, while bad is a format that
// must take exactly one int. The do-while makes the macro a single statement, so the semicolon
// after it fits in a case.
#define EITHER(r, good, bad) \
  do {                       \
    if ((r) == 0)            \
      std::fputs(good, stdout); \
    else                     \
      std::printf(bad, r);   \
  } while (0)

}  // namespace

// The counterpart of report in kit_connect.cpp: the code picks the message, while result and the
// two texts fill it in. Codes that announce a step print regardless of result; those that close a
// step choose their text by it. An unknown code prints nothing, and the return value is 0 in every
// case.
extern "C" int defaultLogRoutine(const LogInfo &i) {
  const char *a = t(i.text1), *b = t(i.text2);
  const int r = i.result;
  switch (i.code) {
    case 2: std::printf("Registering Agent entity %s to NBX:\n", a); break;
    // Ends the step that code 2 announced. Result 0 prints the success text, -100 the timeout
    // text, and another value such as 5 prints "Error 5" with the entity name.
    case 3:
      OUTCOME(r, "OK\nAgent entity %s registered to NBX\n", "Failed\nTimeout waiting registration of %s to NBX\n",
              "Failed\nError %d registering agent entity %s to NBX\n", a);
      break;
    case 4: std::printf("Adding agent entity %s info to Agent Information File\n", a); break;
    case 5:
      // Silent on success, since code 4 has already announced the step; the same pattern serves 7,
      // 17 and 38.
      if (r) std::printf("Error adding agent entity %s to Agent Information File\n", a);
      break;
    case 6: std::printf("Saving Agent Information File\n"); break;
    case 7:
      if (r) std::printf("Error saving Agent Information File\n");
      break;
    case 8:
    case 29: std::printf("Check entity %s registration to PL\n", a); break;
    // Here 1 means registered, not an error, and other values, 0 included, print the negative
    // text. Code 13 works the same way.
    case 9: std::printf(r == 1 ? "Agent %s registered on PL Server\n" : "Agent %s isn't registered on PL Server\n", a); break;
    case 10: std::printf("Unregistering Agent entity %s from PL:\n", a); break;
    case 11:
      OUTCOME(r, "OK\nAgent entity %s unregistered from PL\n", "Failed\nTimeout waiting unregistration of %s to PL\n",
              "Failed\nError %d unregistering agent entity %s from PL\n", a);
      break;
    case 12: std::printf("Check entity %s registration to NBX\n", a); break;
    case 13: std::printf(r == 1 ? "Entity %s registered to NBX\n" : "Entity %s isn't registered to NBX\n", a); break;
    case 14: std::printf("Removing entity %s from NBX:\n", a); break;
    case 15:
      OUTCOME(r, "OK\nEntity %s has been removed from NBX\n", "Failed\nTimeout waiting entity %s removal result\n",
              "Failed\nError %d removing entity %s from NBX\n", a);
      break;
    case 16: std::printf("Removing agent entity %s info from Agent Information File\n", a); break;
    case 17:
      if (r) std::printf("Agent entity %s info was not found in Agent Information File\n", a);
      break;
    // These four print one dot without a line feed, so repeated reports make a row while an
    // operation is waited for.
    case 18:
    case 19:
    case 20:
    case 31: std::printf("."); break;
    // The one message that uses the second text, which carries the error description; result
    // itself isn't printed.
    case 30:
      if (r == 0)
        std::printf("OK\nEntity %s has been registered on PL Server successfully\n", a);
      else
        std::printf("Failed\nError occurred registering entity %s on PL Server:\n%s\n", a, b);
      break;
    // The precision prints just the first two characters: "-p8080" appears as '-p'. Code 33 prints
    // the option whole.
    case 32: std::printf("Invalid value for option '%.2s' is used!\n", a); break;
    case 33: std::printf("Unsupported option '%s' used!\n", a); break;
    case 34: std::printf("Domino server data path is required!\n"); break;
    case 35: std::printf("Notes initialization file %s not found!\n", a); break;
    case 36: std::printf("Domino user's id file %s not found\n", a); break;
    case 37: std::printf("Reading Agent Information File.\n"); break;
    case 38:
      if (r) std::printf("Error reading Agent Information File: %d\n", r);
      break;
    case 39:
      std::printf("----------------------------------------------------------------------\nConfiguring Agent entity.\n");
      break;
    // Two nonzero results have their own wording, because they tell the user what is needed or
    // that nothing changed; others are printed as numbers.
    case 40:
      if (r == 0)
        std::printf("Entity %s configuration completed.\n", a);
      else if (r == static_cast<int>(EN_ERR_NEED_ACCOUNT))
        std::printf("PL Server administrator's account required!\n");
      else if (r == static_cast<int>(EN_ERR_NOTHING_TO_DO))
        std::printf("Entity's configuration settings are the same! Nothing to do.\n");
      else
        std::printf("Error occured configuring entity: %d\n", r);
      break;
    case 41:
      std::printf("----------------------------------------------------------------------\nRemoving Agent entity.\n");
      break;
    case 42:
      if (r == 0)
        std::printf("Entity %s has been removed.\n", a);
      else
        std::printf("Error occured removing entity: %d\n", r);
      break;
    // For conflicting options. result selects the pair named in the text, and an unlisted value
    // prints nothing.
    case 43:
      if (r == 1536) std::printf("Please use only one of options '-s' or '-f'\n");
      else if (r == 6144) std::printf("Please use only one of options '-n' or '-a'\n");
      else if (r == 32769) std::printf("Please use only one of options '-d' or '-all'\n");
      break;
    // For missing options. setPublicKey sends 1536 and setInboundPath sends 14336, so these
    // numbers must stay the same in both files. 1536 also occurs under code 43, where it picks
    // another text.
    case 44:
      if (r == 1536) std::printf("One of following options is required: '-s' or '-f'\n");
      else if (r == 14336) std::printf("One of following options is required: '-n', '-a' or '-in f:'\n");
      break;
    // result carries the port here, not an outcome. setPublicKey sends 0 and an empty host when it
    // has no server.
    case 45: std::printf("Download Server Public Key from %s:%d\n", a, r); break;
    // Tells that the transfer worked, not that the key was accepted: the fingerprint check comes
    // afterwards and shows in code 52.
    case 46: EITHER(r, "Server Public Key has been downloaded successfully\n", "Error occured downloading Server Public Key: %d\n"); break;
    case 47: std::printf("Convert Server Public Key from %s\n", a); break;
    case 48: EITHER(r, "Server Public Key has been converted successfully\n", "Error occured converting Server Public Key: %d\n"); break;
    case 49: std::printf("Import Server Public Key\n"); break;
    case 50: EITHER(r, "Server Public Key has been imported successfully\n", "Error occured importing Server Public Key: %d\n"); break;
    case 51: std::printf("Setting up Server Public Key...\n"); break;
    // Closes the step opened by 51. setPublicKey sends it on early failures too, so a missing home
    // directory setting ends with this message.
    case 52: EITHER(r, "Server Public Key data has been set successfully\n", "Error occured setting Server Public Key data: %d\n"); break;
    case 53: std::printf("Setting up default parameters...\n"); break;
    case 54: EITHER(r, "Default parameters data has been set successfully\n", "Error occured setting default parameters data: %d\n"); break;
    case 55: std::printf("Setting up inbound path...\n"); break;
    // Closes the step opened by 55, with the error number if the path could not be built or
    // stored.
    case 56: EITHER(r, "Inbound path data has been set successfully\n", "Error occured setting inbound path data: %d\n"); break;
    case 57: std::printf("Setting up outgoing path...\n"); break;
    case 58: EITHER(r, "Outgoing path data has been set successfully\n", "Error occured setting outgoing path data: %d\n"); break;
    default: break;
  }
  (void)b;
  return 0;
}
