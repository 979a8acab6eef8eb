<?xml version="1.0" encoding="UTF-8"?>
<!-- The downloads a caller may take: the page itself answers with the file,
     so this shows only where a request without one lands. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Download$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="Access/IsGlobalAdmin = '1'">
      <p><a id="qm-download-domains" href="Quillmere.dll?view=download&amp;data=domains&amp;format=csv">[$Download the domains as CSV$]</a></p>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
