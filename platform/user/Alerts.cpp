/*
 * Shows a standard alert as text on stderr and gets the pressed button from a list of prepared
 * answers or, without one, from standard input. StandardAlert turns the caller's parameters into
 * an Alert, prints it and matches the answer against its buttons. The prepared answers live in an
 * environment variable that the whole process shares, and each alert uses up one of them. Once
 * they are used up, later alerts ask at the terminal.
 */
#include <Carbon/Carbon.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Holds answers separated by commas, one per alert. A title that contains a comma cannot be given
// here, but its button's number can.
constexpr char kAnswersSetting[] = "MUVX_ALERT_ANSWERS";

struct Button {
    SInt16 number;
    std::string title;
};

struct Alert {
    std::vector<Button> buttons;
    SInt16 defaultButton = kAlertStdAlertOKButton;
    SInt16 cancelButton = 0;  // 0: none
};

std::string fromPascal(ConstStr255Param text) {
    // A Pascal string keeps its length in byte 0 and its text from byte 1 on: 2, 'O', 'K' gives
    // "OK". Null gives an empty string.
    return text ? std::string(reinterpret_cast<const char*>(text + 1), text[0]) : std::string();
}

const char* typeName(AlertType type) {
    switch (type) {
    case kAlertStopAlert: return "stop";
    case kAlertNoteAlert: return "note";
    case kAlertCautionAlert: return "caution";
    default: return "plain";
    }
}

// The result has at least the OK button, so there is something to answer even when param is null.
Alert describe(const AlertStdAlertParamRec* param) {
    Alert alert;
    if (!param) {
        alert.buttons.push_back({kAlertStdAlertOKButton, "OK"});
        return alert;
    }
    alert.buttons.push_back({kAlertStdAlertOKButton, param->defaultText ? fromPascal(param->defaultText) : "OK"});
    if (param->cancelText) alert.buttons.push_back({kAlertStdAlertCancelButton, fromPascal(param->cancelText)});
    if (param->otherText) alert.buttons.push_back({kAlertStdAlertOtherButton, fromPascal(param->otherText)});
    // A zero button number means not set and keeps the initial value: OK as default, no cancel
    // button.
    if (param->defaultButton) alert.defaultButton = param->defaultButton;
    if (param->cancelButton) alert.cancelButton = param->cancelButton;
    return alert;
}

void show(AlertType type, const std::string& error, const std::string& explanation, const Alert& alert) {
    std::string buttons;
    for (const Button& b : alert.buttons) {
        // Gives a list such as: 1 "OK" (default), 2 "Cancel". These are the numbers and titles
        // that buttonNamed() accepts.
        buttons += (buttons.empty() ? "" : ", ") + std::to_string(b.number) + " \"" + b.title + "\"";
        if (b.number == alert.defaultButton) buttons += " (default)";
    }
    std::fprintf(stderr, "[%s] %s\n%s\nButtons: %s\n", typeName(type), error.c_str(),
                 explanation.c_str(), buttons.c_str());
}

// The button an answer names, by number or title (case ignored); 0 if none.
SInt16 buttonNamed(const Alert& alert, const std::string& answer) {
    for (const Button& b : alert.buttons)
        if (answer == std::to_string(b.number) || strcasecmp(answer.c_str(), b.title.c_str()) == 0)
            return b.number;
    return 0;
}

// Takes the first set answer and leaves the rest for the alerts that follow.
std::string takeSetAnswer(const char* answers) {
    // Copied first, because answers points into the environment, which the calls below change.
    std::string all(answers);
    size_t comma = all.find(',');
    std::string first = all.substr(0, comma);
    if (comma == std::string::npos)
        unsetenv(kAnswersSetting);
    else
        setenv(kAnswersSetting, all.substr(comma + 1).c_str(), 1);
    return first;
}

SInt16 askTerminal(const Alert& alert) {
    std::string line;
    for (;;) {
        std::fputs("> ", stderr);
        std::fflush(stderr);
        if (!std::getline(std::cin, line)) {
            std::fputs("\n", stderr);
            // At the end of the input no answer can come any more, so the alert counts as
            // cancelled, or as answered with the default when it has no cancel button. Asking
            // again would loop forever.
            return alert.cancelButton ? alert.cancelButton : alert.defaultButton;
        }
        if (line.empty()) return alert.defaultButton;
        if (SInt16 hit = buttonNamed(alert, line)) return hit;
        std::fputs("Please answer with a button's number or title.\n", stderr);
    }
}

}  // namespace

OSErr StandardAlert(AlertType inAlertType, ConstStr255Param inError, ConstStr255Param inExplanation,
                    const AlertStdAlertParamRec* inAlertParam, SInt16* outItemHit) {
    Alert alert = describe(inAlertParam);
    show(inAlertType, fromPascal(inError), fromPascal(inExplanation), alert);
    SInt16 hit;
    if (const char* answers = std::getenv(kAnswersSetting)) {
        std::string answer = takeSetAnswer(answers);
        hit = buttonNamed(alert, answer);
        if (!hit) {
            std::fprintf(stderr, "StandardAlert: %s answer \"%s\" names no button of this alert\n",
                         kAnswersSetting, answer.c_str());
            // A wrong prepared answer fails the call instead of falling back to the terminal,
            // where an unattended run would wait. The answer is used up and *outItemHit stays
            // untouched.
            return paramErr;
        }
        std::fprintf(stderr, "> %d (%s)\n", hit, kAnswersSetting);
    } else {
        hit = askTerminal(alert);
    }
    if (outItemHit) *outItemHit = hit;
    return noErr;
}
