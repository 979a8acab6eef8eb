<?xml version="1.0" encoding="UTF-8"?>
<!-- Every fault the template check must find, one each. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:template match="/">
    <html lang="en">
      <head>
        <meta http-equiv="Content-Security-Policy" content="default-src 'self'"/>
        <title>broken</title>
        <link rel="stylesheet" href="Site.css"/>
        <script src="https://cdn.example/lib.js"></script>
        <script>alert(1)</script>
      </head>
      <body>
        <p style="color: red">[$A phrase nobody wrote down$]</p>
        <xsl:value-of select="/root/Html" disable-output-escaping="yes"/>
        <object data="Line.swf"></object>
        <a href="Quillmere.dll?view=User_List">users</a>
        <button onclick="go()">go</button>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
