/*
 * Keeps authorizations as small objects with one admin flag and runs tools for those that have it.
 * The flag is gained when a configured helper program exits with 0 or, without a helper, when the
 * process runs as root. AuthorizationCreate can ask for rights at once by way of
 * AuthorizationCopyRights, which may also be called later. AuthorizationExecuteWithPrivileges
 * never asks itself, so the right must have been obtained before it.
 */
#include <Security/Authorization.h>

#include <platform/user/Tools.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

struct AuthorizationOpaqueRef {
    static constexpr UInt32 kLive = 0x41555448;  // catches stale or foreign pointers
    UInt32 magic = kLive;
    // Set by obtainAdmin() and kept for the life of the reference, so the user is asked no more
    // once it is true.
    bool admin = false;
};

namespace {

bool valid(AuthorizationRef ref) {
    return ref && ref->magic == AuthorizationOpaqueRef::kLive;
}

// Runs the configured helper as the authentication dialog.
OSStatus askHelper(const char* helper) {
    // The helper gets the name of the right as its one argument. posix_spawn does not search PATH,
    // so the setting must be a path to the program.
    char* argv[] = {const_cast<char*>(helper), const_cast<char*>(kAuthorizationRightExecute), nullptr};
    pid_t pid;
    // posix_spawn returns its error number and does not report it through errno, hence
    // strerror(err).
    if (int err = posix_spawn(&pid, helper, nullptr, nullptr, argv, environ); err != 0) {
        std::fprintf(stderr, "Authorization: cannot start MUVX_AUTH_HELPER \"%s\": %s\n", helper,
                     std::strerror(err));
        return errAuthorizationInternal;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return errAuthorizationInternal;
    // Exit code 0 alone grants the right. Any other code, or an end by a signal, counts as a
    // refusal.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
}

OSStatus obtainAdmin(AuthorizationRef ref, AuthorizationFlags flags) {
    // A right already held is granted whatever the flags say. Otherwise the caller must allow
    // extending rights, and also interaction if a helper would have to ask.
    if (ref->admin) return errAuthorizationSuccess;
    if (!(flags & kAuthorizationFlagExtendRights)) return errAuthorizationDenied;
    const char* helper = std::getenv("MUVX_AUTH_HELPER");
    OSStatus status;
    if (helper && *helper) {
        if (!(flags & kAuthorizationFlagInteractionAllowed)) return errAuthorizationInteractionNotAllowed;
        status = askHelper(helper);
    } else {
        status = geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
    }
    ref->admin = status == errAuthorizationSuccess;
    return status;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment*,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
    if (!authorization) return errAuthorizationInvalidPointer;
    *authorization = new AuthorizationOpaqueRef;
    // With no rights to obtain now, the caller still gets a usable reference, just without the
    // admin flag.
    if (!rights || rights->count == 0 || !(flags & kAuthorizationFlagExtendRights)) return errAuthorizationSuccess;
    OSStatus status = AuthorizationCopyRights(*authorization, rights, nullptr, flags, nullptr);
    if (status != errAuthorizationSuccess) {
        // On failure the new object is freed and the caller's pointer set to null, so there is
        // nothing left to free.
        AuthorizationFree(*authorization, kAuthorizationFlagDefaults);
        *authorization = nullptr;
    }
    return status;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
    if (!valid(authorization)) return errAuthorizationInvalidRef;
    if (!rights || (rights->count && !rights->items)) return errAuthorizationInvalidSet;
    if (authorizedRights) return errAuthorizationInvalidPointer;
    // An empty set succeeds without asking anyone. The first right that is unknown or refused ends
    // the loop with its error.
    for (UInt32 i = 0; i < rights->count; ++i) {
        const char* name = rights->items[i].name;
        if (!name || std::strcmp(name, kAuthorizationRightExecute) != 0) return errAuthorizationDenied;
        if (OSStatus status = obtainAdmin(authorization, flags); status != errAuthorizationSuccess)
            return status;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments,
                                            FILE** communicationsPipe) {
    if (!valid(authorization)) return errAuthorizationInvalidRef;
    if (!pathToTool) return errAuthorizationInvalidPointer;
    if (!authorization->admin) return errAuthorizationDenied;
    std::vector<std::string> args;
    // arguments ends with a null pointer and may itself be null for none. The tool's path is
    // passed separately and is not part of it.
    for (char* const* a = arguments; a && *a; ++a) args.emplace_back(*a);

    platform::ToolOptions options;
    options.captureOutput = communicationsPipe != nullptr;
    platform::SpawnedTool tool;
    if (platform::spawnTool(pathToTool, args, options, &tool) != 0) return errAuthorizationToolExecuteFailure;
    // After fdopen the FILE owns the descriptor, so the caller's fclose closes both. If fdopen
    // fails, the descriptor is closed here.
    if (communicationsPipe && !(*communicationsPipe = fdopen(tool.output, "r"))) close(tool.output);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    if (!valid(authorization)) return errAuthorizationInvalidRef;
    authorization->magic = 0;
    delete authorization;
    return errAuthorizationSuccess;
}
