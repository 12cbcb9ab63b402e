"""The command-line tool: check, search, pretty-print and measure XML files.

Installed as the console script ``sylvex``; also runs as ``python -m xml.sylvex``.
Every failure the user can cause ends in one line on stderr that starts with
"sylvex: " and an exit status, never a traceback. What check finds wrong in a
document is its report, not a failure of the tool: FILE:LINE:COLUMN: MESSAGE
lines on stdout, as compilers write them.

The modules: _command_line (the parser, the checks made before any input is
read, main), _run (the files in order or over worker processes, the exit
status), _file_commands (check, find and stats on one file, the same in a
worker), _format_command (format on one file and the writing of its result),
_inputs (naming, opening and walking inputs), _output (standard output and the
messages) and _progress_bar.
"""

from xml.sylvex.cli._command_line import main

__all__ = ["main"]
