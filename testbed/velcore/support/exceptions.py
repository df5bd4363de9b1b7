class OstrelException(Exception):
    """An error of the web application; its text form is its message."""
