"""The plain text of HTML as Python's html.parser reads it: the outside
reference of the HTML-to-plain-text conversion's tests.

Reads one input a line on standard input, each the hexadecimal form of the
markup's bytes (read as Latin-1), and writes one line for each: the
hexadecimal form of its plain text, encoded as Latin-1 (a character beyond
Latin-1 as a \\uXXXX escape). The plain text is the markup's text with the
contents of script and style elements dropped, every CR and LF of the text
dropped, entities decoded (html.parser's own decoding), and a line ended
(CR LF) at each <p>, <br>, <li>, <dd> and <blockquote> start tag and at each
</title> end tag; the last line is ended too when it holds anything.

With the argument "nbsp" a no-break space comes out as a plain space, as the
program writes it.
"""
import sys
from html.parser import HTMLParser

LINE_STARTS = {"p", "br", "li", "dd", "blockquote"}
LINE_ENDS = {"title"}


class PlainText(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = []
        self.line = ""
        self.skipping = None  # "script" or "style" while their content goes

    def end_line(self):
        self.lines.append(self.line)
        self.line = ""

    def handle_starttag(self, tag, attrs):
        if self.skipping:
            return
        if tag in ("script", "style"):
            self.skipping = tag
        elif tag in LINE_STARTS:
            self.end_line()

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        if self.skipping:
            if tag == self.skipping:
                self.skipping = None
            return
        if tag in LINE_ENDS:
            self.end_line()

    def handle_data(self, data):
        if not self.skipping:
            self.line += data.replace("\r", "").replace("\n", "")

    def text(self):
        self.close()
        if self.line:
            self.end_line()
        return "".join(line + "\r\n" for line in self.lines)


def main():
    nbsp = len(sys.argv) > 1 and sys.argv[1] == "nbsp"
    out = sys.stdout
    for row in sys.stdin:
        parser = PlainText()
        parser.feed(bytes.fromhex(row.strip()).decode("latin-1"))
        text = parser.text()
        if nbsp:
            text = text.replace("\xa0", " ")
        out.write(text.encode("latin-1", "backslashreplace").hex() + "\n")


if __name__ == "__main__":
    main()
