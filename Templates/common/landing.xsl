<?xml version="1.0" encoding="UTF-8"?>
<!-- A section's landing page: its pages as a list of links, each shown only
     to callers whose rights reach it ("user", "admin" or "global"); every
     page checks the rights again on the server. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="qm-landing-link">
    <xsl:param name="view"/>
    <xsl:param name="text"/>
    <xsl:param name="level">global</xsl:param>
    <xsl:if test="$level = 'user' or ($level = 'admin' and $qm-is-admin) or $qm-is-global">
      <li><a href="Quillmere.dll?view={$view}"><xsl:copy-of select="$text"/></a></li>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
