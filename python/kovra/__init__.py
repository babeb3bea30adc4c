"""kovra log tools: read the JSON-lines logs a kovra session writes.

    python -m kovra report BASE [--json] [--session ID]
    python -m kovra export --format chrome|html BASE [-o OUT]
"""
