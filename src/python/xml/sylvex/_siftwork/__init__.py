"""The path language behind xml.sylvex.Siftwork, one piece per module.

tokens reads the text into tokens, parser turns them into compiled
expressions (compiled) with the functions library (functions), evaluate runs
compiled location paths over element trees, nodes is what they see of a tree
(text and attribute nodes, string values, document order), and room gives
deeply nested expressions the stack they need. None of them imports _sylvex:
the native module imports Siftwork while it starts up.
"""
