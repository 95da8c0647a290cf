#!/usr/bin/env python3
"""Checks of what users get: the man page, cmake --install, the Debian
package and the Windows zip. Each check that installs runs the installed
program on a copy of the bundled example and compares its status, its
output and the file it leaves.

usage: package_tests.py man     --man PAGE --sources DIR --tool TOOL --version V
       package_tests.py install --cmake CMAKE --build DIR --work DIR --example HEX --version V
                                --source DIR
       package_tests.py deb     --cpack CPACK --build DIR --work DIR --example HEX --version V
                                --man PAGE --maintainer=M --summary S --source DIR
       package_tests.py lintian --cpack CPACK --build DIR --work DIR --maintainer=M
       package_tests.py zip     --cmake CMAKE --cpack CPACK --source DIR --toolchain FILE
                                --windows-build DIR [--generator G] [--jobs N] --work DIR
                                --example HEX --version V

The deb and lintian checks take the maintainer the build was configured
with; when it is empty, the deb check checks that cpack refuses to make the
package without one, and both then name a maintainer of their own. The zip
check packs the cross build that windows_end_to_end uses, and runs it in
the same Wine prefix. Every check that installs reads the installed README,
guides and man page for their links.

Exits 0 when every check holds, 77 when a tool the check needs is missing
(the reason on standard output), 1 otherwise.
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
from common import PROGRAM_FILE, Failure, Skip, require, run_check  # noqa: E402
import windows_build  # noqa: E402

# What the tool prints for the bundled example, and the file it leaves: both
# sequences reordered, every line ending in CR LF.
EXAMPLE_STDOUT = "Folge ersetzt ab Adresse 0x00B2\nFolge ersetzt ab Adresse 0x0102\n"
EXAMPLE_AFTER_PATH = os.path.join(HERE, "frame.expected.hex")
# The maintainer the deb check names when the build names none.
TEST_MAINTAINER = "sp-reorder tests <tests@example.invalid>"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def need(program):
    path = shutil.which(program)
    if path is None:
        raise Skip(f"{program} not found")
    return path


def run(cmd, **kwargs):
    """Runs cmd and fails with its output when it does not succeed."""
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(cmd)} exited with {result.returncode}\n"
                      f"{result.stdout}{result.stderr}")
    return result


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def check_example_run(command, work, example, env=None, console_crlf=False,
                      stderr_noise=False):
    """Runs command + [copy of example] in work; checks status, output and
    the rewritten file."""
    run_dir = fresh_dir(os.path.join(work, "run"))
    name = os.path.basename(example)
    shutil.copyfile(example, os.path.join(run_dir, name))
    result = subprocess.run(command + [name], cwd=run_dir, env=env,
                            capture_output=True)
    stdout = result.stdout.decode(errors="replace")
    stderr = result.stderr.decode(errors="replace")
    if console_crlf:
        stdout = stdout.replace("\r\n", "\n")
    where = f"{' '.join(command)} {name}"
    require(result.returncode == 0,
            f"{where}: status {result.returncode}\n{stdout}{stderr}")
    require(stdout == EXAMPLE_STDOUT, f"{where}: standard output {stdout!r}")
    if stderr_noise:
        require("Error" not in stderr, f"{where}: standard error {stderr!r}")
    else:
        require(stderr == "", f"{where}: standard error {stderr!r}")
    with open(os.path.join(run_dir, name), "rb") as f:
        after = f.read()
    require(after == read_bytes(EXAMPLE_AFTER_PATH), f"{where}: file afterwards {after!r}")
    require(sorted(os.listdir(run_dir)) == [name],
            f"{where}: left {sorted(os.listdir(run_dir))}")


# The CMake package configuration, which find_package(sp-reorder) reads,
# with the imported target's location for each build type installed.
CMAKE_PACKAGE_FILES = ("sp-reorder-config.cmake", "sp-reorder-config-version.cmake",
                       "sp-reorder-targets.cmake")


# --- documentation ---------------------------------------------------------

def guides(source):
    """The guides of the source tree, docs/NAME.md, as paths relative to it."""
    return sorted(os.path.relpath(p, source)
                  for p in glob.glob(os.path.join(source, "docs", "*.md")))


def heading_anchors(text):
    """The anchors of a Markdown text's headings, as GitHub makes them."""
    return {re.sub(r"[^a-z0-9 _-]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", text, re.M)}


def check_documentation(doc_dir, source, crlf=False):
    """doc_dir holds the README and the guides below docs/, each the source's
    text (with CR LF line ends where crlf is set), and every relative link
    in them leads to a file there, and to a heading of it where it names
    one."""
    texts = {}
    for name in ["README.md"] + guides(source):
        path = os.path.join(doc_dir, name)
        require(os.path.isfile(path), f"{name} is not in {doc_dir}")
        with open(path, "rb") as f:
            installed = f.read()
        with open(os.path.join(source, name), "rb") as f:
            original = f.read()
        if crlf:
            require(installed.count(b"\n") == installed.count(b"\r\n"),
                    f"{path}: not every line ends in CR LF")
            installed = installed.replace(b"\r\n", b"\n")
        require(installed == original, f"{path} is not the source's {name}")
        texts[os.path.normpath(path)] = installed.decode("utf-8")
    for path, text in texts.items():
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            require(os.path.isfile(linked), f"{path}: the link {target} leads nowhere")
            if anchor:
                with open(linked, encoding="utf-8", newline="") as f:
                    anchors = heading_anchors(f.read())
                require(anchor in anchors, f"{path}: the link {target} names no heading")


def check_man_page_pointer(text, doc_dir):
    """The man page names the integration guide, and it is where it says."""
    require("docs/integration.md" in text, "the man page does not name docs/integration.md")
    require(os.path.isfile(os.path.join(doc_dir, "docs", "integration.md")),
            f"no docs/integration.md in {doc_dir}, where the man page points")


def check_man_page_text(text, where, version):
    head = "".join(text.splitlines(keepends=True)[:2])
    require(re.search(r'^\.TH SP-REORDER 1 \S+ "sp-reorder ' + re.escape(version) + '"',
                      head, re.M), f"{where}: .TH line without version {version}: {head!r}")


def check_installed_man_page(path, version):
    require(os.path.isfile(path), f"no man page at {path}")
    with open(path, encoding="utf-8") as f:
        check_man_page_text(f.read(), path, version)


# --- man page -------------------------------------------------------------

def message_formats(sources):
    """The printf-style formats of the messages the tool prints through
    print_error or printf."""
    formats = []
    for path in sorted(glob.glob(os.path.join(sources, "*.cpp"))):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for literal in re.findall(r'\b(?:print_error|printf|print_output_format)\(\s*"((?:[^"\\]|\\.)*)"', text):
            formats.append(literal.replace("\\n", "").replace('\\"', '"'))
    return formats


def replacement_formats(tool):
    """The lines the tool prints for each sequence of the fixture program,
    checked (--check, without its summary line) and replaced, with each
    address made a conversion: the messages as users see them, however the
    code puts them together."""
    with tempfile.TemporaryDirectory(prefix="sp-reorder-man-") as d:
        path = os.path.join(d, "fw.hex")
        with open(path, "wb") as f:
            f.write(PROGRAM_FILE)
        checked = subprocess.run([tool, "--check", path], capture_output=True, text=True)
        require(checked.returncode == 2, f"{tool} --check: status {checked.returncode}")
        printed = checked.stdout.splitlines()[:-1]
        require(printed, f"{tool} --check printed no line for a sequence of the fixture program")
        replaced = run([tool, path]).stdout.splitlines()
        require(replaced, f"{tool} printed no replacement line for the fixture program")
        printed += replaced
    formats = {re.sub(r"0x[0-9A-F]{4}$", "0x%04X", line) for line in printed}
    require(all(f.endswith("0x%04X") for f in formats),
            f"replacement lines without an address at their end: {printed}")
    return sorted(formats)


def help_options(tool):
    """The long options --help lists, each at the start of its line."""
    listed = re.findall(r"^  (--[a-z][a-z-]*)", run([tool, "--help"]).stdout, re.M)
    require(listed, f"{tool} --help lists no option")
    return sorted(set(listed))


def format_pattern(fmt):
    """A regular expression for the rendered text of fmt: its literal parts
    as they are, each conversion as one word standing for the value."""
    parts = re.split(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[diouxXsc]", fmt)
    literal = [re.sub(r"\s+", " ", re.escape(p).replace("\\ ", " ")) for p in parts]
    return r"\S+".join(literal)


def render_plain(page):
    """The page as plain text, without hyphenation and on long lines, with
    all white space runs made one blank."""
    result = run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=10000n", "-rHY=0", page],
                 env=dict(os.environ, LC_ALL="C.UTF-8"))
    return re.sub(r"\s+", " ", result.stdout.replace("\u2010", "-").replace("\u2212", "-"))


def test_man(args):
    need("groff")
    # Every renderer that is there must accept the page without a warning.
    linters = [["groff", "-man", "-ww", "-z", args.man]]
    if shutil.which("man"):
        linters.append(["man", "--warnings", "-l", args.man])
    for cmd in linters:
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
        result = subprocess.run(cmd, capture_output=True, text=True, env=env)
        require(result.returncode == 0 and result.stderr == "",
                f"{' '.join(cmd)}: status {result.returncode}, warnings:\n{result.stderr}")

    text = render_plain(args.man)
    require(f"sp-reorder {args.version}" in text,
            f"the rendered page does not show version {args.version}")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                    "DIAGNOSTICS", "NOTES", "EXAMPLES", "SEE ALSO"):
        require(re.search(r"(^| )" + section + " ", text), f"no section {section}")
    require("avr-objcopy(1)" in text and "srec_cat(1)" in text, "SEE ALSO incomplete")

    formats = message_formats(args.sources)
    require(any(f.startswith("Usage:") for f in formats) and
            any(f.startswith("Error:") for f in formats),
            f"no messages found in {args.sources}")
    formats += replacement_formats(args.tool)
    missing = [f for f in formats if not re.search(format_pattern(f), text)]
    require(not missing, "messages the man page does not show:\n  " + "\n  ".join(missing))
    options = text[text.index(" OPTIONS "):text.index(" EXIT STATUS ")]
    missing = [o for o in help_options(args.tool) if not re.search(re.escape(o) + r"\b", options)]
    require(not missing, "options of --help the man page's OPTIONS do not describe: "
            + ", ".join(missing))


# --- cmake --install ------------------------------------------------------

def test_install(args):
    prefix = fresh_dir(os.path.join(args.work, "prefix"))
    run([args.cmake, "--install", args.build, "--prefix", prefix])
    binary = os.path.join(prefix, "bin", "sp-reorder")
    require(os.path.isfile(binary) and os.stat(binary).st_mode & stat.S_IXUSR,
            f"no executable at {binary}")
    check_installed_man_page(os.path.join(prefix, "share", "man", "man1", "sp-reorder.1"),
                             args.version)
    package_dir = os.path.join(prefix, "share", "cmake", "sp-reorder")
    missing = [n for n in CMAKE_PACKAGE_FILES if not os.path.isfile(os.path.join(package_dir, n))]
    if not glob.glob(os.path.join(package_dir, "sp-reorder-targets-*.cmake")):
        missing.append("sp-reorder-targets-BUILD_TYPE.cmake")
    require(not missing, f"not in {package_dir}: {missing}")
    doc_dir = os.path.join(prefix, "share", "doc", "sp-reorder")
    check_documentation(doc_dir, args.source)
    with open(os.path.join(prefix, "share", "man", "man1", "sp-reorder.1"),
              encoding="utf-8") as f:
        check_man_page_pointer(f.read(), doc_dir)
    check_example_run([binary], args.work, args.example)


# --- Debian package -------------------------------------------------------

def control_fields(text):
    fields, key = {}, None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def is_dynamic(binary):
    result = run(["readelf", "-d", binary])
    return "(NEEDED)" in result.stdout


def check_gzipped_man_page(path, page, version):
    """Debian's man pages are gzipped, without the file name or a time
    stamp in the header (gzip -n), so the package builds reproducibly."""
    text = read_gzipped(path)
    with open(page, encoding="utf-8") as f:
        require(text == f.read(), f"{path} is not the build's {page}")
    check_man_page_text(text, path, version)
    return text


def read_gzipped(path):
    """The text of a file gzipped without a file name or time stamp in the
    header (gzip -n), as Debian's reproducible packages have them."""
    require(os.path.isfile(path), f"no {path}")
    with open(path, "rb") as f:
        header = f.read(10)
    require(header[:2] == b"\x1f\x8b", f"{path} is not gzipped")
    flags, mtime = header[3], int.from_bytes(header[4:8], "little")
    require(not flags & 0x08 and mtime == 0,
            f"{path}: gzip header holds a file name or time stamp (flags {flags:#x}, "
            f"time {mtime})")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read()


def check_copyright(path, source):
    """The machine-readable copyright file: the MIT licence as Expat, with
    its copyright line and its text."""
    require(os.path.isfile(path), f"no copyright file at {path}")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as f:
        license_lines = f.read().splitlines()
    holder = license_lines[2].removeprefix("Copyright (c) ")
    require(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                            "copyright-format/1.0/\n"), f"{path}: no Format line")
    paragraph = "Files: *\nCopyright: %s\nLicense: Expat\n" % holder
    require(paragraph in text, f"{path}: no paragraph {paragraph!r}")
    body = text.split("License: Expat\n", 1)[1]
    expected = "".join(" " + (line or ".") + "\n" for line in license_lines[4:])
    require(body == expected, f"{path}: the licence text is {body!r}, expected {expected!r}")


def check_changelog(path, version, maintainer):
    """changelog.gz, as a package that is its own upstream has it: the top
    entry for this version, signed by the maintainer."""
    text = read_gzipped(path)
    require(text.startswith(f"sp-reorder ({version}) "), f"{path} begins {text[:40]!r}")
    require(re.search(r"^ -- " + re.escape(maintainer) + r"  \w{3}, \d\d \w{3} \d{4} ", text,
                      re.M), f"{path}: no line signed by {maintainer}:\n{text}")


def make_deb(args, out):
    """Runs cpack for the .deb and returns the maintainer it names. A build
    configured without one must refuse, saying how to name one."""
    command = [args.cpack, "-G", "DEB", "--config",
               os.path.join(args.build, "CPackConfig.cmake"), "-B", out]
    if args.maintainer:
        run(command)
        return args.maintainer
    refused = subprocess.run(command, capture_output=True, text=True)
    said = refused.stdout + refused.stderr
    require(refused.returncode != 0 and "SP_REORDER_MAINTAINER" in said,
            f"cpack without a maintainer: status {refused.returncode}\n{said}")
    require(not glob.glob(os.path.join(out, "*.deb")), "cpack without a maintainer left a .deb")
    run(command + ["-D", "CPACK_DEBIAN_PACKAGE_MAINTAINER=" + TEST_MAINTAINER])
    return TEST_MAINTAINER


def test_deb(args):
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "file", "readelf"):
        need(tool)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    out = fresh_dir(os.path.join(args.work, "package"))
    maintainer = make_deb(args, out)
    deb = os.path.join(out, f"sp-reorder_{args.version}_{arch}.deb")
    require(os.path.isfile(deb), f"no {os.path.basename(deb)} in {os.listdir(out)}")

    fields = control_fields(run(["dpkg-deb", "-f", deb]).stdout)
    expected = {"Package": "sp-reorder", "Version": args.version, "Architecture": arch,
                "Maintainer": maintainer, "Section": "devel"}
    for key, value in expected.items():
        require(fields.get(key) == value, f"{key}: {fields.get(key)!r}, expected {value!r}")
    description = fields.get("Description", "")
    require(description.startswith(args.summary) and "\n " in description,
            f"Description without summary and text: {description!r}")

    contents = run(["dpkg-deb", "-c", deb]).stdout
    for path in ("./usr/bin/sp-reorder", "./usr/share/man/man1/sp-reorder.1.gz",
                 "./usr/share/doc/sp-reorder/copyright",
                 "./usr/share/doc/sp-reorder/changelog.gz"):
        require(re.search(r" " + re.escape(path) + r"$", contents, re.M),
                f"{path} not in the package:\n{contents}")
    require(not re.search(r" \./usr/share/man/man1/sp-reorder\.1$", contents, re.M),
            f"the package holds the man page uncompressed too:\n{contents}")

    root = fresh_dir(os.path.join(args.work, "root"))
    run(["dpkg", "-x", deb, root])
    binary = os.path.join(root, "usr", "bin", "sp-reorder")
    page = check_gzipped_man_page(
        os.path.join(root, "usr", "share", "man", "man1", "sp-reorder.1.gz"), args.man,
        args.version)
    doc_dir = os.path.join(root, "usr", "share", "doc", "sp-reorder")
    check_documentation(doc_dir, args.source)
    check_man_page_pointer(page, doc_dir)
    require("/usr/share/doc/sp\\-reorder/" in page,
            "the man page does not name /usr/share/doc/sp-reorder/")
    check_copyright(os.path.join(doc_dir, "copyright"), args.source)
    check_changelog(os.path.join(doc_dir, "changelog.gz"), args.version, maintainer)
    # Whatever the build links into its own tool, the package holds the
    # program linked with every library shared, as Debian's policy wants,
    # and depends on what dpkg-shlibdeps finds it linked against.
    depends = fields.get("Depends", "")
    require(is_dynamic(binary), f"{binary} is linked statically")
    for library in ("libc6", "libstdc++6"):
        require(re.search(r"(^|, )" + re.escape(library) + r" \(>= [^)]+\)", depends),
                f"Depends is {depends!r}, without {library}")
    require("Built-Using" not in fields, f"Built-Using is {fields.get('Built-Using')!r}")
    check_example_run([binary], args.work, args.example)


def test_lintian(args):
    """lintian finds no error and no warning in the package; the tags it
    shows for information are printed."""
    lintian = need("lintian")
    need("dpkg-shlibdeps")
    out = fresh_dir(os.path.join(args.work, "package"))
    command = [args.cpack, "-G", "DEB", "--config",
               os.path.join(args.build, "CPackConfig.cmake"), "-B", out]
    if not args.maintainer:
        command += ["-D", "CPACK_DEBIAN_PACKAGE_MAINTAINER=" + TEST_MAINTAINER]
    run(command)
    debs = glob.glob(os.path.join(out, "*.deb"))
    require(len(debs) == 1, f"cpack made {debs}")
    result = subprocess.run([lintian, "--display-info", "--pedantic", debs[0]],
                            capture_output=True, text=True)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[A-Z]: ", line)]
    print("\n".join(tags) or "lintian: no tags")
    rejected = [line for line in tags if line[0] in "EW"]
    require(not rejected, "lintian:\n" + "\n".join(rejected))
    require(result.returncode == 0, f"lintian exited with {result.returncode}\n"
                                    f"{result.stdout}{result.stderr}")


# --- Windows zip ----------------------------------------------------------

def test_zip(args):
    missing = windows_build.missing_tools(args.cmake, args.toolchain)
    if missing:
        raise Skip("not installed: " + ", ".join(missing))
    try:
        build = windows_build.build(args.cmake, args.source, args.windows_build,
                                    args.toolchain, args.generator, args.jobs)
    except subprocess.CalledProcessError as error:
        raise Failure(f"{' '.join(error.cmd)} exited with {error.returncode}\n"
                      f"{error.stdout.decode(errors='replace')}"
                      f"{error.stderr.decode(errors='replace')}")
    out = fresh_dir(os.path.join(args.work, "package"))
    # No generator given: a Windows build must make a zip by default.
    run([args.cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    name = f"sp-reorder-{args.version}-win64.zip"
    archive = os.path.join(out, name)
    require(os.path.isfile(archive), f"no {name} in {os.listdir(out)}")
    # One folder of the same name in every version, the one the recipes of
    # the integration guide name.
    top = "sp-reorder"
    docs = ("README.md", "LICENSE") + tuple(guides(args.source))
    # The manual as text, where the build had groff to render it.
    manual = ("sp-reorder.txt",) if shutil.which("groff") else ()

    with zipfile.ZipFile(archive) as z:
        files = sorted(n for n in z.namelist() if not n.endswith("/"))
        expected = sorted(f"{top}/{n}" for n in ("sp-reorder.exe",) + docs + manual
                          + tuple("cmake/" + n for n in CMAKE_PACKAGE_FILES)
                          + ("cmake/sp-reorder-targets-release.cmake",))
        require(files == expected, f"{name} holds {files}, expected {expected}")
        unpacked = fresh_dir(os.path.join(args.work, "unpacked"))
        z.extractall(unpacked)
    # Every text with CR LF line ends, for the editors of Windows.
    check_documentation(os.path.join(unpacked, top), args.source, crlf=True)
    with open(os.path.join(unpacked, top, "LICENSE"), "rb") as f:
        license_text = f.read()
    with open(os.path.join(args.source, "LICENSE"), "rb") as f:
        require(license_text == f.read().replace(b"\n", b"\r\n"),
                "LICENSE is not the source's licence with CR LF line ends")

    if manual:
        with open(os.path.join(unpacked, top, "sp-reorder.txt"), "rb") as f:
            text = f.read()
        require(text.count(b"\n") == text.count(b"\r\n") and text.isascii(),
                "sp-reorder.txt is not ASCII with CR LF line ends")
        text = re.sub(r"\s+", " ", text.decode())
        for shown in (f"sp-reorder {args.version}", "EXIT STATUS", "DIAGNOSTICS",
                      "Error: can not open input file"):
            require(shown in text, f"sp-reorder.txt does not show {shown!r}")

    env = windows_build.wine_environment(args.windows_build)
    exe = os.path.join(unpacked, top, "sp-reorder.exe")
    try:
        windows_build.start_wine(env)
        check_example_run(["wine", exe], args.work, args.example, env=env, console_crlf=True,
                          stderr_noise=True)
    finally:
        windows_build.stop_wine(env)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["man", "install", "deb", "lintian", "zip"])
    for option in ("man", "sources", "tool", "version", "cmake", "cpack", "build", "work",
                   "example", "maintainer", "summary", "source", "toolchain",
                   "windows-build", "generator", "jobs"):
        parser.add_argument("--" + option, default="")
    args = parser.parse_args()
    for path in ("work", "example", "windows_build"):
        if getattr(args, path):
            setattr(args, path, os.path.abspath(getattr(args, path)))
    return run_check(globals()["test_" + args.check], args)


if __name__ == "__main__":
    sys.exit(main())
