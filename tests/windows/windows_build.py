"""The one MinGW-w64 cross build and the one Wine prefix that the Windows
tests share (windows_end_to_end and package_zip), both in one directory of
the build tree:

  DIR/build         the cross build of sp-reorder.exe and its unit tests
  DIR/wine-prefix   Wine's state, created on the first run (which takes a
                    while) and reused by every later one

ctest runs the tests that use them one at a time (RESOURCE_LOCK), so one
may stop the wineserver the other started.
"""
import os
import shutil
import subprocess
import tempfile


def toolchain_compiler(cmake, toolchain):
    """The C++ compiler the toolchain file names, or None if that cannot be
    read without configuring."""
    with tempfile.TemporaryDirectory(prefix="sp-reorder-toolchain-") as d:
        probe = os.path.join(d, "probe.cmake")
        with open(probe, "w", encoding="utf-8") as f:
            f.write('include("%s")\nmessage("${CMAKE_CXX_COMPILER}")\n' % toolchain)
        result = subprocess.run([cmake, "-P", probe], capture_output=True, text=True)
    name = result.stderr.strip()
    return name if result.returncode == 0 and name else None


def missing_tools(cmake, toolchain):
    """What the cross build and Wine need and this machine lacks, with the
    Debian packages that bring it."""
    if not os.path.isfile(toolchain):
        return ["the toolchain file %s" % toolchain]
    missing = []
    compiler = toolchain_compiler(cmake, toolchain)
    if compiler is None or not (os.path.isfile(compiler) or shutil.which(compiler)):
        missing.append("%s (Debian: g++-mingw-w64-x86-64-posix)"
                       % (compiler or "the cross compiler of " + toolchain))
    missing += ["%s (Debian: wine wine64)" % tool for tool in ("wine", "wineserver")
                if shutil.which(tool) is None]
    return missing


# Debian's googletest puts GoogleTest's source here, which the unit tests
# of the Windows build are built with.
GTEST_SOURCE = "/usr/src/googletest"


def unit_tests_buildable():
    return os.path.isfile(os.path.join(GTEST_SOURCE, "CMakeLists.txt"))


def build(cmake, source, directory, toolchain, generator="", jobs="", targets=("sp-reorder",)):
    """Configures and builds targets of the Windows build in directory/build
    (unit_tests among them only where unit_tests_buildable()), or brings an
    earlier build up to date; returns the build tree. Raises
    subprocess.CalledProcessError, with the output, when a step fails."""
    tree = os.path.join(directory, "build")
    configure = [cmake, "-S", source, "-B", tree, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                 "-DCMAKE_BUILD_TYPE=Release"]
    # Given every time, whichever targets are built, so that the tests that
    # share the build never configure it anew.
    if unit_tests_buildable():
        configure.append("-DSP_REORDER_GTEST_SOURCE=" + GTEST_SOURCE)
    if generator:
        configure += ["-G", generator]
    compile_step = [cmake, "--build", tree, "--target", *targets]
    if jobs:
        compile_step += ["-j", str(jobs)]
    for step in (configure, compile_step):
        subprocess.run(step, check=True, stdin=subprocess.DEVNULL, capture_output=True)
    return tree


def wine_environment(directory):
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.join(directory, "wine-prefix")
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer when the prefix is created, and no window.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # Wine turns the Unix arguments into Windows ones with the locale's
    # character set; in the C locale non-ASCII file names would be garbled
    # before they reach the tool.
    env["LC_ALL"] = "C.UTF-8"
    return env


def start_wine(env):
    """Starts a persistent wineserver and creates the prefix if needed. Both
    get /dev/null for their streams: the services Wine starts live as long
    as the server and would otherwise hold the test's output pipes open."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, env=env)
    # The server wants the prefix directory to exist; Wine fills it in.
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    # Its status is not looked at: it fails when a server left over from an
    # interrupted run already serves the prefix, which does just as well.
    subprocess.run(["wineserver", "-p"], **quiet)
    # The first run in a new prefix sets it up, which can take a minute.
    subprocess.run(["wine", "cmd", "/c", "exit"], check=True, timeout=900, **quiet)


def stop_wine(env):
    subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
