# The boundaries between the rooms of src/, checked on the sources and the
# built libraries. CHECK names one:
#
#   shapelib  no source outside src/dbftable/ includes shapefil.h, or
#             hookfile.h, which brings it along, under any spelling (quoted
#             or angled, in any folder, any case). The reference join of the
#             differential test and the benchmark's straightforward build are
#             made of the library's own per-field calls on purpose.
#   os        no source of src/ outside src/os/ includes a header other than
#             the project's own, shapelib's and the C and C++ standard ones
#             (signal.h, csignal and filesystem excepted: signals and the file
#             system are the OS module's), nor calls a system interface.
#   exports   the library LIBRARY (NM lists its symbols) defines the functions
#             its public header HEADER declares and no other external name.
#
# usage: cmake -DCHECK=shapelib|os -DROOT=<source folder> -P boundaries.cmake
#        cmake -DCHECK=exports -DNM=<nm> -DLIBRARY=<lib> -DHEADER=<h> -P boundaries.cmake
cmake_minimum_required(VERSION 3.16)

# The sources under the folders given, relative to ROOT, into out.
function(sources_under out)
  set(globs "")
  foreach(folder ${ARGN})
    foreach(ext c cc cpp cxx h hh hpp hxx inc)
      list(APPEND globs ${ROOT}/${folder}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE found RELATIVE ${ROOT} LIST_DIRECTORIES false ${globs})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The names that source's #include lines name (the text between the quotes
# or angle brackets, folders and case as written), into out.
function(included_names source out)
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include")
  set(names "")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(fail_with text found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "${text}:\n  ${found}")
endfunction()

if(CHECK STREQUAL "shapelib")
  set(allowed tests/reference/straightforward_join.h bench/straightforward.cpp)
  sources_under(sources src tests fuzz bench)
  set(found "")
  foreach(source ${sources})
    if(source MATCHES "^src/dbftable/" OR source IN_LIST allowed)
      continue()
    endif()
    included_names(${source} names)
    foreach(name ${names})
      string(TOLOWER "${name}" lower)
      if(lower MATCHES "(^|[/\\])(shapefil|hookfile)\\.h$")
        list(APPEND found "${source}: ${name}")
      endif()
    endforeach()
  endforeach()
  list(LENGTH sources scanned)
  if(found)
    fail_with("only src/dbftable/ may include shapefil.h or hookfile.h; included by" "${found}")
  endif()
  message(STATUS "shapefil.h and hookfile.h are included by src/dbftable/ alone (${scanned} source files scanned)")

elseif(CHECK STREQUAL "os")
  # The C headers and the C++ library's, but for signals and the file system.
  set(standard
    assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h
    locale.h math.h setjmp.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h
    stdint.h stdio.h stdlib.h stdnoreturn.h string.h tgmath.h time.h uchar.h
    wchar.h wctype.h
    algorithm any array atomic bitset cassert cctype cerrno cfenv cfloat charconv
    chrono cinttypes climits clocale cmath codecvt complex condition_variable
    cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
    deque exception execution forward_list fstream functional future
    initializer_list iomanip ios iosfwd iostream istream iterator limits list
    locale map memory memory_resource mutex new numeric optional ostream queue
    random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept
    streambuf string string_view system_error thread tuple type_traits typeindex
    typeinfo unordered_map unordered_set utility valarray variant vector)
  # What the OS module calls on POSIX and Windows, and the calls of its kind.
  set(system_calls
    open openat creat close read write pread pwrite lseek fstat stat lstat fcntl
    ioctl ftruncate truncate fsync fdatasync mmap munmap madvise msync mprotect
    posix_fadvise posix_madvise dup dup2 dup3 pipe fork vfork execv execve execvp
    waitpid wait kill getpid getppid sysconf getentropy getrandom signal raise
    sigaction sigemptyset sigfillset sigaddset sigdelset sigprocmask
    pthread_sigmask unlink link symlink readlink realpath mkdir rmdir chdir
    getcwd access chmod isatty clock_gettime nanosleep usleep sleep setrlimit
    getrlimit flockfile funlockfile mkstemp
    CreateFileA CreateFileW ReadFile WriteFile CloseHandle DuplicateHandle
    DeleteFileA DeleteFileW GetLastError GetFileSizeEx SetEndOfFile
    SetFilePointerEx GetFileInformationByHandle CreateFileMappingA
    CreateFileMappingW MapViewOfFile UnmapViewOfFile VirtualAlloc VirtualFree
    SetConsoleCtrlHandler GetConsoleMode WriteConsoleW GetStdHandle
    GetCurrentProcess GetCurrentProcessId ExitProcess Sleep
    QueryPerformanceCounter GetSystemTimeAsFileTime BCryptGenRandom
    MultiByteToWideChar WideCharToMultiByte
    _open _wopen _close _read _write _lseeki64 _get_osfhandle _open_osfhandle
    _setmode _fileno _isatty _wfopen _wremove _stat64 _wstat64)
  list(JOIN system_calls "|" calls)
  sources_under(sources src)
  set(headers "")
  foreach(source ${sources})
    if(source MATCHES "\\.(h|hh|hpp|hxx|inc)$")
      get_filename_component(file ${source} NAME)
      list(APPEND headers ${file})
    endif()
  endforeach()
  set(found "")
  foreach(source ${sources})
    if(source MATCHES "^src/os/")
      continue()
    endif()
    included_names(${source} names)
    foreach(name ${names})
      get_filename_component(file "${name}" NAME)
      string(TOLOWER "${file}" lower)
      if(NOT name IN_LIST standard AND NOT file IN_LIST headers AND NOT lower STREQUAL "shapefil.h")
        list(APPEND found "${source}: #include ${name}")
      endif()
    endforeach()
    # Calls, with comments and string and character literals taken out; a
    # member of the same name (f.read(), p->open()) is no call of the system.
    file(READ ${ROOT}/${source} text)
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" " " text "${text}")
    string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" text "${text}")
    string(REGEX REPLACE "'([^'\\\\\n]|\\\\.)*'" "''" text "${text}")
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_.>])(${calls})[ \t\n]*\\(" hits "${text}")
    foreach(hit ${hits})
      string(REGEX REPLACE "^[^A-Za-z_]*([A-Za-z0-9_]+).*" "\\1" name "${hit}")
      list(APPEND found "${source}: calls ${name}")
    endforeach()
  endforeach()
  list(LENGTH sources scanned)
  if(found)
    list(REMOVE_DUPLICATES found)
    fail_with("only src/os/ may include a system's headers or call the system; outside it" "${found}")
  endif()
  message(STATUS "the system is reached through src/os/ alone (${scanned} files of src/ scanned)")

elseif(CHECK STREQUAL "exports")
  # The functions the header declares: each name before an opening
  # parenthesis, outside comments, but for the parameters' types.
  file(READ ${HEADER} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" " " text "${text}")
  string(REGEX REPLACE "#[^\n]*" " " text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(" declared "${text}")
  string(REPLACE "(" "" declared "${declared}")
  list(REMOVE_DUPLICATES declared)
  execute_process(COMMAND ${NM} -g --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(exported "")
  set(found "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]* *[A-Z] ([^ ]+)$")
      set(name ${CMAKE_MATCH_1})
      list(APPEND exported ${name})
      # DW.ref.*: the compiler's weak references to its exception support,
      # which an instrumented build (ThreadSanitizer) emits.
      if(NOT name IN_LIST declared AND NOT name MATCHES "^DW\\.ref\\.")
        list(APPEND found ${name})
      endif()
    endif()
  endforeach()
  if(found)
    fail_with("${LIBRARY} exports names its public header does not declare" "${found}")
  endif()
  foreach(name ${declared})
    if(NOT name IN_LIST exported)
      list(APPEND found ${name})
    endif()
  endforeach()
  if(found)
    fail_with("${LIBRARY} does not define functions its public header declares" "${found}")
  endif()
  list(LENGTH exported count)
  message(STATUS "${LIBRARY} exports the ${count} functions of its public header alone")

else()
  message(FATAL_ERROR "usage: cmake -DCHECK=shapelib|os -DROOT=<source folder> -P boundaries.cmake\n"
                      "       cmake -DCHECK=exports -DNM=<nm> -DLIBRARY=<lib> -DHEADER=<h> -P boundaries.cmake")
endif()
