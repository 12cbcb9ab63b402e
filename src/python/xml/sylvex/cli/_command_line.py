"""The command line of the tool: its parser, the checks made before any input
is read, and main."""

import argparse
import os
import sys

import xml.sylvex
from xml.sylvex import Sylvex
from xml.sylvex.cli._inputs import STDIN, Failure, UsageError, display_name, expand
from xml.sylvex.cli._output import PROG, Output, OutputClosed, report
from xml.sylvex.cli._progress_bar import Progress
from xml.sylvex.cli._run import (
    BROKEN_PIPE,
    INTERRUPTED,
    TROUBLE,
    Options,
    LiveSink,
    Summary,
    run_parallel,
    run_serial,
    write_stats_total,
)


def job_count(jobs):
    if jobs < 0:
        raise UsageError("bad --jobs %d: must be 0 (one per core) or more" % jobs)
    if jobs == 0:
        try:
            return max(len(os.sched_getaffinity(0)), 1)
        except (AttributeError, OSError):
            return os.cpu_count() or 1
    return jobs


# Checking the command line before any input is read.


def parse_namespace_options(options):
    from xml.sylvex._names import is_ncname  # only -N pays for its patterns

    namespaces = {}
    for option in options:
        prefix, sep, uri = option.partition("=")
        if not sep or not uri or (prefix and not is_ncname(prefix)):
            raise UsageError("bad -N option %r: expected PREFIX=URI" % option)
        namespaces[prefix] = uri
    return namespaces


def prepare_find(args):
    # The path module and the format command's modules load only for the commands that use them.
    from xml.sylvex import Siftwork

    args.namespace_map = parse_namespace_options(args.namespaces) or None
    try:
        # Compiles the expression once up front, so a bad one stops before any input is read.
        Siftwork.evaluate(Sylvex.Element("_"), args.path, args.namespace_map)
    except SyntaxError as err:
        raise UsageError("bad path %r: %s" % (args.path, err.msg if err.msg else err)) from None


def prepare_format(args, inputs):
    from xml.sylvex.cli._format_command import output_path

    if args.indent < 0:
        raise UsageError("bad --indent %d: must be 0 or more" % args.indent)
    try:
        if args.encoding is not None:
            Sylvex.tostring(Sylvex.Element("a"), args.encoding)
    except LookupError:
        raise UsageError("unknown encoding %r" % args.encoding) from None
    except ValueError as err:  # one the parser cannot read back
        raise UsageError(str(err)) from None
    chosen = [
        name
        for name, on in (
            ("-o", args.output is not None),
            ("--in-place", args.in_place),
            ("--output-dir", args.output_dir is not None),
        )
        if on
    ]
    if len(chosen) > 1:
        raise UsageError("%s and %s cannot be used together" % (chosen[0], chosen[1]))
    if len(inputs) > 1 and not (args.in_place or args.output_dir is not None):
        raise UsageError("several inputs need --in-place or --output-dir DIR")
    if (args.in_place or args.output_dir is not None) and any(
        item.path == STDIN for item in inputs
    ):
        raise UsageError(
            "standard input cannot be written %s"
            % ("in place" if args.in_place else "to --output-dir")
        )
    if args.output_dir is not None:
        seen = {}
        for item in inputs:
            if item.error is not None:
                continue
            target = os.path.normpath(output_path(args, item.path, item.base))
            if target in seen:
                raise UsageError(
                    "%s and %s would both be written to %s"
                    % (display_name(seen[target]), display_name(item.path), display_name(target))
                )
            seen[target] = item.path


def run_command(args, out):
    command = args.command
    if command == "find":
        prepare_find(args)
    inputs = expand(args.files, args.recursive, args.include, args.files_from)
    if command == "format":
        prepare_format(args, inputs)
    if not inputs:
        raise UsageError("no input files")
    jobs = job_count(args.jobs)
    several = len(inputs) > 1 or args.recursive or args.files_from is not None
    opts = Options(args, several)
    sizes = [item.size() for item in inputs]
    total = None if None in sizes else sum(sizes)
    progress = Progress.create(not args.no_progress, total, len(inputs))
    sink = LiveSink(out, progress, opts.quiet)
    summary = Summary()
    try:
        if jobs == 1 or len(inputs) == 1:
            run_serial(command, opts, inputs, sink, summary, progress)
        else:
            run_parallel(command, opts, inputs, sink, summary, progress, jobs)
    finally:
        progress.finish()
    if command == "stats" and several:
        write_stats_total(opts, summary.measured, sink)
    return summary.status(command)


# Command line.


def _terminal_width():
    # As argparse finds it, without importing shutil (and its compression
    # modules) on every start of the tool.
    try:
        return int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        pass
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return 80


class _Formatter(argparse.HelpFormatter):
    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        super().__init__(
            prog,
            indent_increment,
            max_help_position,
            _terminal_width() - 2 if width is None else width,
        )


class _RawFormatter(_Formatter, argparse.RawDescriptionHelpFormatter):
    pass


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors as one "sylvex: " line, like every other failure."""

    def __init__(self, *args, formatter_class=_Formatter, **kwargs):
        super().__init__(*args, formatter_class=formatter_class, **kwargs)

    def error(self, message):
        self.exit(TROUBLE, "%s: %s (see '%s --help')\n" % (PROG, message, self.prog))


class CommandParser(ArgumentParser):
    """A command's parser: options may stand between the FILEs ('find PATH -r DIR')."""

    _intermixing = False

    def parse_known_args(self, args=None, namespace=None):
        if self._intermixing:
            return super().parse_known_args(args, namespace)
        self._intermixing = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._intermixing = False


DESCRIPTION = """\
Check, search, pretty-print and measure XML files.
Every command takes any number of FILEs; "-" reads standard input. A directory
is searched with -r for *.xml files (or the --include patterns)."""

EPILOG = """\
exit status: 0 success, 1 a document is malformed or (find) nothing matched,
2 trouble (unreadable file, bad option or command line), 130 interrupted,
141 standard output closed early (a broken pipe, as with 'sylvex find ... | head').
Trouble is reported on stderr as one line starting with "sylvex: "; check's
report of malformed documents is its output, on stdout.
Run 'sylvex COMMAND --help' for the options of a command."""

FORMAT_DESCRIPTION = """\
Pretty-print each FILE with indentation, in its own encoding unless --encoding
names another. Whitespace under xml:space="preserve" and inside mixed content
(text beside elements) is kept. Only whitespace is meant to change: the XML
declaration (none is added where there was none, unless --encoding asks), the
DOCTYPE (with its internal subset, as written), the comments and processing
instructions before, inside and after the root element, and every namespace
declaration where it was written are kept. What parsing itself
normalises is not kept: entity and character references are written expanded,
CDATA sections as escaped text, attribute values normalised, and attributes
that the DOCTYPE gives default values are written out. A file written (OUT, an
input with --in-place, a file in --output-dir) is replaced whole, so it is left
as it was when FILE is malformed or cannot be written in the encoding.
Several inputs need --in-place or --output-dir."""


def _indent_depth(text):
    if text == "none":
        return None
    try:
        depth = int(text)
    except ValueError:
        depth = -1
    if depth < 0:
        raise argparse.ArgumentTypeError("must be 0 or more, or 'none', not %r" % (text,))
    return depth


def add_input_options(p, several_help):
    p.add_argument("files", nargs="*", metavar="FILE", help=several_help)
    p.add_argument(
        "-r",
        "--recursive",
        action="store_true",
        help="search directories for *.xml files (or --include patterns), in sorted order; "
        "links to files are followed, links to directories are not",
    )
    p.add_argument(
        "--include",
        action="append",
        metavar="GLOB",
        help="with -r, take files whose names match GLOB instead of *.xml (repeatable)",
    )
    p.add_argument(
        "--files-from",
        metavar="LIST",
        help='also read the paths of LIST, one per line ("-" for standard input)',
    )
    p.add_argument(
        "-j",
        "--jobs",
        type=int,
        default=1,
        metavar="N",
        help="work on N files at once in worker processes (0: one per core; default 1); "
        "output stays in input order",
    )
    p.add_argument(
        "--no-progress",
        action="store_true",
        help="never show the progress bar (shown on a terminal stderr when work takes "
        "more than a second)",
    )


class _Unbuilt:
    """Stands for the parser of a command this run does not use: its options
    are not built, which saves start-up time."""

    def add_argument(self, *args, **kwargs):
        pass

    def add_mutually_exclusive_group(self, *args, **kwargs):
        return self


def _chosen_command(argv):
    """The command argv names, when only top-level options stand before it."""
    for arg in argv:
        if not arg.startswith("-"):
            return arg
    return None


COMMAND_NAMES = ("check", "find", "format", "stats")


def build_parser(command=None):
    """The tool's parser; given a command, only that command's options are built."""

    def add_parser(name, **kwargs):
        # Another known command is not built at all; an unknown one builds
        # every command, for the error that lists them.
        if command in COMMAND_NAMES and command != name:
            return _Unbuilt()
        return commands.add_parser(name, **kwargs)

    parser = ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=_RawFormatter,
    )
    # The package's version (pyproject.toml reads the same attribute), not the
    # document-format constant Sylvex.VERSION.
    parser.add_argument("--version", action="version", version="%(prog)s " + xml.sylvex.__version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=CommandParser)
    commands.required = True
    files_help = 'XML file or directory ("-" for standard input)'

    p = add_parser(
        "check",
        help="check that files are well-formed",
        description="Check that each FILE is well-formed XML. Problems are the report, printed "
        "on stdout as FILE:LINE:COLUMN: MESSAGE (columns counted from 1), as compilers write "
        'them; an unreadable file is trouble, a "sylvex: " line on stderr. Exit status 0 when all '
        "files are well-formed, 1 when any is not, 2 when a file cannot be read.",
    )
    add_input_options(p, files_help)
    p.add_argument("-v", "--verbose", action="store_true", help="also report each well-formed file")
    p.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="print nothing, not even about unreadable files; only the exit status tells",
    )
    p.add_argument(
        "--json",
        action="store_true",
        help="one JSON object per problem (JSON Lines): file, line, column, message",
    )

    p = add_parser(
        "find",
        help="print what a path or expression selects",
        description="Evaluate PATH, an XPath 1.0 expression, on the root element of each FILE "
        "and print every match: elements serialized (without their tail), attributes and text "
        "nodes as their text, one per line; a number, truth value or string prints as XPath's "
        "string() writes it (3, 0.5, NaN, true, false). With several files each output line "
        "starts with the file name. Exit status 0 when something matched (any value that is "
        "not an empty node-set, 0 and false included), 1 when nothing did or a document is "
        "malformed, 2 on other errors. Paths: tag, *, ., .., //, @attr, text(), {uri}tag, "
        "{*}tag, prefix:tag, predicates with any expression ([@a='v'], [b/c > 2], [2], "
        "[last()]), operators (and or = != < <= > >= + - * div mod |) and the XPath 1.0 "
        "core functions; a path starting with / is refused (paths are relative to the root "
        "element).",
    )
    p.add_argument("path", metavar="PATH", help="path to evaluate, for example './/item[@id]'")
    add_input_options(p, files_help)
    show = p.add_mutually_exclusive_group()
    show.add_argument(
        "--text",
        action="store_true",
        help="print the text content of each match (all text inside it), "
        "without the whitespace around it",
    )
    show.add_argument(
        "--count", action="store_true", help="print only the number of matches (per file)"
    )
    p.add_argument(
        "--json",
        action="store_true",
        help="one JSON object per match (JSON Lines): file, tag, attrib and text (the "
        "element's own text) for an element, file and value for anything else (a JSON number "
        "or boolean for a number or truth value; NaN and Infinity as strings); with "
        "--count, file and count; with -n, line and column for an element",
    )
    p.add_argument(
        "-n",
        "--line-number",
        action="store_true",
        help="start each line of an element match with FILE:LINE:COLUMN:, where its "
        "start tag is (columns counted from 1); other matches print as without -n",
    )
    p.add_argument(
        "-N",
        dest="namespaces",
        action="append",
        default=[],
        metavar="PREFIX=URI",
        help="bind PREFIX to the namespace URI for PATH (repeatable; an empty PREFIX sets the "
        "default namespace of unprefixed names)",
    )

    p = add_parser(
        "format",
        help="pretty-print files",
        description=FORMAT_DESCRIPTION,
        formatter_class=_RawFormatter,
    )
    add_input_options(p, files_help)
    p.add_argument(
        "-o", "--output", metavar="OUT", help="write to OUT instead of standard output (one input)"
    )
    p.add_argument(
        "-i",
        "--in-place",
        action="store_true",
        help="replace each input with its formatted form (written beside it, then renamed "
        "over it; permissions are kept)",
    )
    p.add_argument(
        "--output-dir",
        metavar="DIR",
        help="write each result into DIR, below the directory argument it was found under",
    )
    p.add_argument(
        "--indent", type=int, default=2, metavar="N", help="spaces per level (default: 2)"
    )
    p.add_argument(
        "--indent-depth",
        type=_indent_depth,
        default=64,
        metavar="N",
        help="indent only the first N levels below the root; deeper content is written as "
        "it is, so a deeply nested file cannot make huge output ('none': every level; "
        "default: 64)",
    )
    p.add_argument(
        "--encoding",
        default=None,
        metavar="NAME",
        help="output encoding, named in an XML declaration (default: the document's own, "
        "with its declaration as it was); characters it cannot represent are written "
        "as character references",
    )

    p = add_parser(
        "stats",
        help="count elements, depth, tags and namespaces",
        description="Stream each FILE and print its size in bytes, the number of elements, "
        "the maximum depth (the root is at depth 1), the number of distinct tags, the 10 "
        "most frequent tags with their counts and the namespaces declared. Memory stays "
        "flat on files of any size. With several files a last line sums up the files "
        "measured: their number, bytes, elements and the greatest depth.",
    )
    add_input_options(p, files_help)
    p.add_argument(
        "--json",
        action="store_true",
        help="one JSON object per file (JSON Lines): file, bytes, elements, max_depth, "
        "distinct_tags, namespaces, top_tags; with several files a last one with file "
        "null: files, bytes, elements, max_depth over the files measured",
    )
    return parser


def _silence_stdout():
    # Later flushes (at exit too) must not complain about the closed pipe.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv=None):
    """Runs the tool with argv (default: sys.argv[1:]); returns the exit status."""
    try:
        if argv is None:
            argv = sys.argv[1:]
        args = build_parser(_chosen_command(argv)).parse_args(argv)
        if not args.files and args.files_from is None:
            report("no input files (see '%s %s --help')" % (PROG, args.command))
            return TROUBLE
        out = Output()
        try:
            status = run_command(args, out)
        except Failure as err:
            report(err)
            status = TROUBLE
        except MemoryError:
            report("out of memory")
            status = TROUBLE
        except RecursionError:
            report("document nested too deeply")
            status = TROUBLE
        out.flush()
        return status
    except KeyboardInterrupt:
        return INTERRUPTED
    except BrokenPipeError:
        _silence_stdout()
        return BROKEN_PIPE
    except OutputClosed as err:
        report("write error: %s" % err)
        return TROUBLE
    except OSError as err:
        # Writing the output failed (a full disk, a closed descriptor).
        report("write error: %s" % (err.strerror or err))
        return TROUBLE
