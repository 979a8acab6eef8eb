<?xml version="1.0" encoding="UTF-8"?>
<!-- A feed whose output is no XML document: two top-level elements. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <rss version="2.0"><channel><title>One</title></channel></rss>
    <rss version="2.0"><channel><title>Two</title></channel></rss>
  </xsl:template>
</xsl:stylesheet>
