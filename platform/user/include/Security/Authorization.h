// Authorization Services: the right to act as administrator.
//
// The check is real. When MUVX_AUTH_HELPER names a program, that program
// plays the authentication dialog: it is started directly with the right's
// name as its one argument, on this process's terminal, and exit status 0
// grants the right. Without a helper only the superuser holds it. A granted
// right stays with the reference until it is freed.
//
// A privileged tool runs as this process's own user: the simulated machine
// needs no more, since everything it touches lies under the machine root.
#pragma once

#include <MacTypes.h>

#include <cstddef>
#include <cstdio>

typedef struct AuthorizationOpaqueRef* AuthorizationRef;
typedef UInt32 AuthorizationFlags;

enum {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1 << 0,
    kAuthorizationFlagExtendRights = 1 << 1,
    kAuthorizationFlagPartialRights = 1 << 2,
    kAuthorizationFlagDestroyRights = 1 << 3,
    kAuthorizationFlagPreAuthorize = 1 << 4,
};

enum {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationToolExecuteFailure = -60031,
};

#define kAuthorizationRightExecute "system.privilege.admin"

struct AuthorizationItem {
    const char* name;
    size_t valueLength;
    void* value;
    UInt32 flags;
};

struct AuthorizationItemSet {
    UInt32 count;
    AuthorizationItem* items;
};
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

#define kAuthorizationEmptyEnvironment nullptr

// With rights and kAuthorizationFlagExtendRights, also obtains them.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Only kAuthorizationRightExecute can be granted. authorizedRights must be
// null: this stand-in hands back no copy of the rights.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);

// Starts the tool (a Mac path, see <platform/user/Tools.h>) with the
// arguments, a null-terminated vector that does not include the tool itself.
// Requires the granted kAuthorizationRightExecute. The tool is a child of the
// caller, who may wait for it. A communications pipe, when asked for, reads
// the tool's standard output.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
