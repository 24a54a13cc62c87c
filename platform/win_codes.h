// Every result code this system returns or reports, each written once with its name: Win32 error
// codes, HRESULTs, and the exception codes image code sees. The constants and the tables that name
// them both come from the lists below, so a code cannot be returned without a name to print.
// Included by win_api.h, before any platform header whose macros would shadow these names.
#pragma once

#include <cstdint>

// X(name, value): the Win32 error codes, as registry and module functions return them.
#define VORLEN_WIN32_ERRORS(X)                \
    X(ERROR_SUCCESS, 0)                       \
    X(ERROR_FILE_NOT_FOUND, 2)                \
    X(ERROR_PATH_NOT_FOUND, 3)                \
    X(ERROR_ACCESS_DENIED, 5)                 \
    X(ERROR_INVALID_HANDLE, 6)                \
    X(ERROR_NOT_ENOUGH_MEMORY, 8)             \
    X(ERROR_INVALID_DATA, 13)                 \
    X(ERROR_OUTOFMEMORY, 14)                  \
    X(ERROR_NOT_SUPPORTED, 50)                \
    X(ERROR_INVALID_PARAMETER, 87)            \
    X(ERROR_INSUFFICIENT_BUFFER, 122)         \
    X(ERROR_MOD_NOT_FOUND, 126)               \
    X(ERROR_PROC_NOT_FOUND, 127)              \
    X(ERROR_BAD_PATHNAME, 161)                \
    X(ERROR_BAD_EXE_FORMAT, 193)              \
    X(ERROR_FILENAME_EXCED_RANGE, 206)        \
    X(ERROR_MORE_DATA, 234)                   \
    X(ERROR_NO_MORE_ITEMS, 259)               \
    X(ERROR_TOO_MANY_POSTS, 298)              \
    X(ERROR_MR_MID_NOT_FOUND, 317)            \
    X(ERROR_INVALID_FLAGS, 1004)              \
    X(ERROR_REGISTRY_CORRUPT, 1015)           \
    X(ERROR_KEY_DELETED, 1018)                \
    X(ERROR_DLL_INIT_FAILED, 1114)            \
    X(ERROR_RESOURCE_DATA_NOT_FOUND, 1812)    \
    X(ERROR_RESOURCE_TYPE_NOT_FOUND, 1813)    \
    X(ERROR_RESOURCE_NAME_NOT_FOUND, 1814)    \
    X(ERROR_RESOURCE_LANG_NOT_FOUND, 1815)

// X(name, value): HRESULTs with a name of their own. A failed HRESULT of the Win32 facility without one
// is named by its Win32 code.
#define VORLEN_HRESULTS(X)                    \
    X(S_OK, 0x00000000u)                      \
    X(S_FALSE, 0x00000001u)                   \
    X(E_NOTIMPL, 0x80004001u)                 \
    X(E_POINTER, 0x80004003u)                 \
    X(E_FAIL, 0x80004005u)                    \
    X(E_UNEXPECTED, 0x8000FFFFu)              \
    X(E_ACCESSDENIED, 0x80070005u)            \
    X(E_HANDLE, 0x80070006u)                  \
    X(E_OUTOFMEMORY, 0x8007000Eu)             \
    X(E_INVALIDARG, 0x80070057u)              \
    X(DISP_E_TYPEMISMATCH, 0x80020005u)       \
    X(DISP_E_EXCEPTION, 0x80020009u)          \
    X(DISP_E_OVERFLOW, 0x8002000Au)           \
    X(REGDB_E_CLASSNOTREG, 0x80040154u)

// X(name, value, words): the exception codes the image loader raises in image code, with the words a
// message names them by.
#define VORLEN_EXCEPTION_CODES(X)                                          \
    X(STATUS_DATATYPE_MISALIGNMENT, 0x80000002u, "datatype misalignment")  \
    X(STATUS_BREAKPOINT, 0x80000003u, "breakpoint")                        \
    X(STATUS_SINGLE_STEP, 0x80000004u, "single step")                      \
    X(STATUS_ACCESS_VIOLATION, 0xC0000005u, "access violation")            \
    X(STATUS_IN_PAGE_ERROR, 0xC0000006u, "in-page error")                  \
    X(STATUS_ILLEGAL_INSTRUCTION, 0xC000001Du, "illegal instruction")      \
    X(STATUS_UNWIND, 0xC0000027u, "unwind")                                \
    X(STATUS_FLOAT_DIVIDE_BY_ZERO, 0xC000008Eu, "float divide by zero")    \
    X(STATUS_FLOAT_INEXACT_RESULT, 0xC000008Fu, "float inexact result")    \
    X(STATUS_FLOAT_INVALID_OPERATION, 0xC0000090u, "float invalid operation") \
    X(STATUS_FLOAT_OVERFLOW, 0xC0000091u, "float overflow")                \
    X(STATUS_FLOAT_UNDERFLOW, 0xC0000093u, "float underflow")              \
    X(STATUS_INTEGER_DIVIDE_BY_ZERO, 0xC0000094u, "integer divide by zero") \
    X(STATUS_INTEGER_OVERFLOW, 0xC0000095u, "integer overflow")            \
    X(STATUS_PRIVILEGED_INSTRUCTION, 0xC0000096u, "privileged instruction") \
    X(STATUS_DEVICE_DATA_ERROR, 0xC000009Cu, "device data error")          \
    X(STATUS_STACK_OVERFLOW, 0xC00000FDu, "stack overflow")                \
    X(STATUS_HEAP_CORRUPTION, 0xC0000374u, "heap corruption")

namespace platform {

#define VORLEN_DEFINE_WIN32_ERROR(name, value) inline constexpr std::uint32_t name = value;
VORLEN_WIN32_ERRORS(VORLEN_DEFINE_WIN32_ERROR)
#undef VORLEN_DEFINE_WIN32_ERROR

#define VORLEN_DEFINE_HRESULT(name, value) inline constexpr std::int32_t name = static_cast<std::int32_t>(value);
VORLEN_HRESULTS(VORLEN_DEFINE_HRESULT)
#undef VORLEN_DEFINE_HRESULT

#define VORLEN_DEFINE_EXCEPTION_CODE(name, value, words) inline constexpr std::uint32_t name = value;
VORLEN_EXCEPTION_CODES(VORLEN_DEFINE_EXCEPTION_CODE)
#undef VORLEN_DEFINE_EXCEPTION_CODE

struct NamedCode {
    std::uint32_t value;
    const char* name;
    const char* words = nullptr;  // exception codes only
};

#define VORLEN_NAME_CODE(name, value) NamedCode{value, #name},
inline constexpr NamedCode kWin32ErrorNames[] = {VORLEN_WIN32_ERRORS(VORLEN_NAME_CODE)};
inline constexpr NamedCode kHResultNames[] = {VORLEN_HRESULTS(VORLEN_NAME_CODE)};
#undef VORLEN_NAME_CODE
#define VORLEN_NAME_EXCEPTION_CODE(name, value, words) NamedCode{value, #name, words},
inline constexpr NamedCode kExceptionCodeNames[] = {VORLEN_EXCEPTION_CODES(VORLEN_NAME_EXCEPTION_CODE)};
#undef VORLEN_NAME_EXCEPTION_CODE

// The entry of `table` for `value`, or null.
template <std::size_t Count>
[[nodiscard]] constexpr const NamedCode* FindCode(const NamedCode (&table)[Count], std::uint32_t value) {
    for (const NamedCode& entry : table) {
        if (entry.value == value) return &entry;
    }
    return nullptr;
}

}  // namespace platform
