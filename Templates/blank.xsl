<?xml version="1.0" encoding="UTF-8"?>
<!-- An empty page, for frames and panes that have nothing to show yet. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <html lang="{$qm-lang}">
      <xsl:call-template name="qm-head">
        <xsl:with-param name="title">Quillmere</xsl:with-param>
      </xsl:call-template>
      <body class="qm-blank">
        <main id="qm-content"></main>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
