/*
 * Keeps the autostart command as one string value under the current user's Run key. Each function
 * makes its own registry calls and shares only the key and value names, so every call sees the
 * registry as it is then. Text is UTF-8 outside and wide characters inside.
 */
#include "platform/autostart.h"
#include "platform/wintext_win.h"

#include <cwchar>
#include <windows.h>

namespace platform {
namespace {

using wintext::toUtf8;
using wintext::toWide;

const wchar_t* const runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const valueName = L"Tendwell";

} // namespace

std::string autostartEntry()
{
    // Read as a string whatever string type it was stored with, unexpanded.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD size = 0;
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, runKey, valueName, flags, nullptr, nullptr, &size);
    // The value may grow between asking for its size and reading it.
    for (int attempt = 0; attempt < 3 && status == ERROR_SUCCESS; ++attempt) {
        // One character more than reported leaves room for a terminator: 40 bytes give 21
        // characters, so 42 bytes are offered.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        status = RegGetValueW(HKEY_CURRENT_USER, runKey, valueName, flags, nullptr, &data[0], &size);
        if (status == ERROR_SUCCESS) {
            // Cuts off the terminator and any unused rest of the buffer.
            data.resize(wcsnlen(data.c_str(), data.size()));
            return toUtf8(data);
        }
        // Success here allows another round with the new size; any other error ends the loop.
        if (status == ERROR_MORE_DATA)
            status = RegGetValueW(HKEY_CURRENT_USER, runKey, valueName, flags, nullptr, nullptr, &size);
    }
    return std::string();
}

bool setAutostartEntry(const std::string& executablePath)
{
    // Quoted, so that Windows runs a path with spaces as one path at logon.
    std::string command = "\"" + executablePath + "\"";
    for (char& c : command) {
        if (c == '/')
            c = '\\';
    }
    const std::wstring data = toWide(command);
    // The quotes make command non-empty even without a path, so the path itself is tested too.
    if (executablePath.empty() || data.empty())
        return false;

    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The size is in bytes and includes the terminator: 10 characters give 22.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool removeAutostartEntry()
{
    HKEY key = nullptr;
    // Opened, not created, so that removing never adds the key.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_SET_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        return true;
    if (status != ERROR_SUCCESS)
        return false;
    status = RegDeleteValueW(key, valueName);
    RegCloseKey(key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

} // namespace platform
