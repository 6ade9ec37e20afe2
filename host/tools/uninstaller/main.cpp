// MUV X Uninstaller: removes the MUV X driver and software installation.
//
// Two sources list what was installed: the receipts in /Library/Receipts and,
// from 10.6 on, the package database. Administrator rights are asked for at
// the first package found, so a machine without the product never sees the
// authentication dialog. Every path lies under the machine root
// (--machine-root or MUVX_MACHINE_ROOT).
#include "SafePaths.h"
#include "ToolOutput.h"

#include <Carbon/Carbon.h>
#include <CoreServices/CoreServices.h>
#include <Security/Authorization.h>
#include <platform/user/MachineDisk.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace uninstaller;

constexpr char kTitle[] = "MUV X Uninstaller";
constexpr char kConfirmation[] =
    "This will remove the MUV X driver and software installation!\n\nDo you wish to proceed?";
constexpr char kRemoved[] = "MUV X drivers have been removed.";
constexpr char kNotFound[] =
    "No MUV X installation was found!\n\nThis uninstaller recognizes driver versions 3.0.0 and later. If you are "
    "uninstalling versions earlier than that please consult the driver installation documents.";
constexpr char kIncomplete[] =
    "The MUV X driver and software could not be removed completely.\n\nThe uninstaller's log lists what went wrong.";

constexpr char kFind[] = "/usr/bin/find";
constexpr char kLsbom[] = "/usr/bin/lsbom";
constexpr char kPkgutil[] = "/usr/sbin/pkgutil";
constexpr char kRm[] = "/bin/rm";

// Gestalt packs the version as hex digits, so 10.6.8 reads 0x1068 and passes a check against
// 0x1060, while 10.5.8 reads 0x1058 and does not.
constexpr SInt32 kFirstPackageDatabaseVersion = 0x1060;
constexpr AuthorizationFlags kAuthorizationFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// One Run passes through both passes, so the user authenticates at most once and the final alert
// covers everything that happened.
struct Run {
    AuthorizationRef authorization = nullptr;
    // Kept apart from the handle above, which can be non-null even though the execute right was
    // denied.
    bool authenticated = false;
    // Set as soon as a package's files have been worked through, even if its record is then kept;
    // showResult looks at somethingLeft first, so the success text does not appear in that case.
    bool somethingRemoved = false;
    bool somethingLeft = false;  // a listing, removal or check failed: say so at the end
};

// A pass counts as done even when single removals failed, since those are noted in Run; stopped
// means only that authentication failed.
enum class Pass { done, stopped };

}  // namespace

// Creates an authorization session first and then asks for the right to run tools as
// administrator. When the second step fails the handle stays with the caller, who must still free
// it.
static bool Authenticate(AuthorizationRef* authorization) {
    *authorization = nullptr;
    if (AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlags, authorization) !=
        errAuthorizationSuccess)
        return false;
    // The item names no tool path, so the right is not tied to one tool; both rm and pkgutil run
    // under it.
    AuthorizationItem right = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &right};
    return AuthorizationCopyRights(*authorization, &rights, kAuthorizationEmptyEnvironment, kAuthorizationFlags,
                                   nullptr) == errAuthorizationSuccess;
}

namespace {

// When the version can't be read the answer is false, and the run then relies on the receipts
// alone.
bool packageDatabasePassEnabled() {
    SInt32 version = 0;
    OSErr err = Gestalt(gestaltSystemVersion, &version);
    if (err != noErr) {
        std::fprintf(stderr, "MUV X Uninstaller: unable to retrieve system version (error %d)\n", err);
        return false;
    }
    std::fprintf(stderr, "MUV X Uninstaller: system version is 0x%lx\n", static_cast<unsigned long>(version));
    return version >= kFirstPackageDatabaseVersion;
}

// Returns the button that was hit, or 0 when the alert could not be shown. 0 matches no button, so
// a failed confirmation dialog counts as a refusal.
SInt16 alert(const char* explanation, const AlertStdAlertParamRec* param) {
    // A Str255 holds a length byte and at most 255 characters, so any new alert text has to fit in
    // that.
    Str255 error, text;
    CopyCStringToPascal(kTitle, error);
    CopyCStringToPascal(explanation, text);
    SInt16 hit = 0;
    return StandardAlert(kAlertCautionAlert, error, text, param, &hit) == noErr ? hit : 0;
}

bool confirmed() {
    Str255 yes, no;
    CopyCStringToPascal("Yes", yes);
    CopyCStringToPascal("No", no);
    AlertStdAlertParamRec param = {};
    param.movable = true;
    param.helpButton = false;
    param.filterProc = nullptr;
    // The parameter record only points at these buffers, so they must stay alive until alert()
    // returns.
    param.defaultText = yes;
    param.cancelText = no;
    param.otherText = nullptr;
    param.defaultButton = kAlertStdAlertOKButton;
    param.cancelButton = kAlertStdAlertCancelButton;
    param.position = kWindowDefaultPosition;
    return alert(kConfirmation, &param) == kAlertStdAlertOKButton;
}

// The order of the tests matters: a listing that failed before any package turned up must be
// reported as incomplete, not as "no installation found".
void showResult(const Run& run) {
    if (run.somethingLeft) {
        std::fprintf(stderr, "MUV X Uninstaller: The MUV X installation could not be removed completely\n");
        alert(kIncomplete, nullptr);
    } else if (run.somethingRemoved) {
        alert(kRemoved, nullptr);
    } else {
        std::fprintf(stderr, "MUV X Uninstaller: No MUV X installation was found\n");
        alert(kNotFound, nullptr);
    }
}

// Asks once and remembers success. After a failure the callers stop both passes, so Authenticate,
// which overwrites the handle, does not run a second time.
bool authorized(Run& run) {
    if (run.authenticated) return true;
    run.authenticated = Authenticate(&run.authorization);
    if (!run.authenticated) std::fprintf(stderr, "MUV X Uninstaller: Could not Authenticate\n");
    return run.authenticated;
}

// Needs a successful authorized() beforehand. runPrivileged reports success as an empty string;
// any other text is the reason that goes to the log.
bool privileged(Run& run, const char* tool, const std::vector<std::string>& args) {
    std::string failure = runPrivileged(run.authorization, tool, args);
    if (failure.empty()) return true;
    std::fprintf(stderr, "MUV X Uninstaller:\tFailed: \"%s\" (%s)\n", commandText(tool, args).c_str(),
                 failure.c_str());
    return false;
}

// Removes one listed path; false when it is refused or stays.
bool removeListed(Run& run, const std::string& macPath) {
    std::string target = removalTarget(macPath);
    if (target.empty()) {
        std::fprintf(stderr, "MUV X Uninstaller:\tRefusing to remove %s\n", shown(macPath).c_str());
        return false;
    }
    std::fprintf(stderr, "MUV X Uninstaller:\tRemoving %s\n", shown(macPath).c_str());
    // "--" keeps a path that starts with a dash from being read as an option, and -f lets rm
    // succeed on a path that is already gone, so a repeated run is not held up by earlier
    // removals.
    return privileged(run, kRm, {"-rf", "--", target});
}

// The record goes only once its listed files are gone, so that a later run
// can still find whatever stayed.
void removeRecord(Run& run, bool filesGone, const std::string& name, const char* tool,
                  const std::vector<std::string>& args) {
    run.somethingRemoved = true;
    if (!filesGone) {
        std::fprintf(stderr, "MUV X Uninstaller:\tKeeping package receipt for %s\n", shown(name).c_str());
        run.somethingLeft = true;
        return;
    }
    std::fprintf(stderr, "MUV X Uninstaller:\tRemoving package receipt for %s\n", shown(name).c_str());
    if (!privileged(run, tool, args)) run.somethingLeft = true;
}

// Removes the files named in the receipt's bill of materials, then the receipt itself. A listing
// that is cut short counts as files left behind, which keeps the receipt.
void processReceipt(Run& run, const Receipt& receipt) {
    std::fprintf(stderr, "MUV X Uninstaller: Now Processing: %s\n", shown(receipt.macPath).c_str());
    Listing bom = list({kLsbom, {"-s", receipt.hostPath + "/Contents/Archive.bom"}, '\n', kProductPrefix});
    bool filesGone = bom.complete;
    for (const std::string& line : bom.lines) {
        if (line.size() <= 1) continue;  // the root entry "." and empty lines
        // The listing is relative to the root: "./Library/X" loses its dot and becomes
        // "/Library/X". removeListed stands left of && so that the remaining files are still tried
        // after one has failed.
        if (line.compare(0, 2, "./") == 0)
            filesGone = removeListed(run, line.substr(1)) && filesGone;
        else
            std::fprintf(stderr, "MUV X Uninstaller:\tNot removing: %s\n", shown(line).c_str());
    }
    // The receipt is a folder that holds the bill of materials, so this must come after the
    // listing has been read.
    removeRecord(run, filesGone, receipt.macPath, kRm, {"-rf", "--", receipt.hostPath});
}

Pass receiptsPass(Run& run) {
    std::string folder = platform::disk::hostPath(kReceiptsFolder);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return Pass::done;  // no folder, no receipts
    // NUL-separated, so that a name holding a newline arrives whole and is refused whole.
    Listing found = list({kFind, {folder, "-maxdepth", "1", "-name", kReceiptPattern, "-print0"}, '\0'});
    // Receipts that were listed before the failure are still processed below.
    if (!found.complete) run.somethingLeft = true;
    for (const std::string& printed : found.lines) {
        std::optional<Receipt> receipt = acceptReceipt(printed);
        if (!receipt) {
            std::fprintf(stderr, "MUV X Uninstaller: Refusing receipt %s\n", shown(printed).c_str());
            run.somethingLeft = true;
            continue;
        }
        // Asked only after the receipt was accepted, so a refused one never brings up the dialog.
        if (!authorized(run)) return Pass::stopped;
        processReceipt(run, *receipt);
    }
    return Pass::done;
}

void processPackage(Run& run, const std::string& id) {
    std::fprintf(stderr, "MUV X Uninstaller: Now Processing: %s\n", shown(id).c_str());
    // pkgutil prints paths relative to the volume, without a leading slash; the loop adds it,
    // turning "Library/X" into "/Library/X".
    Listing files = list({kPkgutil, {"--files", id}, '\n', kProductPrefix, true});
    bool filesGone = files.complete;
    for (const std::string& line : files.lines)
        if (!line.empty()) filesGone = removeListed(run, "/" + line) && filesGone;
    // --forget drops only the database entry and deletes no installed files, so the files have to
    // be dealt with first.
    removeRecord(run, filesGone, id, kPkgutil, {"--forget", id});
}

Pass packageDatabasePass(Run& run) {
    Listing packages = list({kPkgutil, {"--packages"}, '\n', kProductPrefix, true});
    if (!packages.complete) run.somethingLeft = true;
    for (const std::string& id : packages.lines) {
        if (!authorized(run)) return Pass::stopped;
        processPackage(run, id);
    }
    return Pass::done;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Removes the MUV X driver and software installation."};
    std::string root;
    app.add_option("--machine-root", root, "Folder that plays the machine's disk (else MUVX_MACHINE_ROOT)");
    CLI11_PARSE(app, argc, argv);
    // Must come before the first path is resolved, or the passes would look under the default
    // root.
    if (!root.empty()) platform::disk::setRoot(root);
    // An empty root is caught here too, because its first character reads as NUL. The check comes
    // before any dialog or removal.
    if (platform::disk::root()[0] != '/') {
        std::fprintf(stderr, "MUV X Uninstaller: the machine root \"%s\" is not an absolute path\n",
                     platform::disk::root().c_str());
        return 2;
    }

    bool packageDatabase = packageDatabasePassEnabled();
    Run run;
    // The chain stops at the first "No" or failed authentication, and then no result alert is
    // shown. The package database is read only after the receipts pass has finished.
    if (confirmed() && receiptsPass(run) == Pass::done &&
        (!packageDatabase || packageDatabasePass(run) == Pass::done))
        showResult(run);
    // Also reached when the right was denied, since the session may exist even then.
    if (run.authorization) AuthorizationFree(run.authorization, kAuthorizationFlagDefaults);
    return 0;
}
