<?xml version="1.0" encoding="UTF-8"?>
<!-- Rows of a message list (one page per request). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="messages/rows.xsl"/>
</xsl:stylesheet>
